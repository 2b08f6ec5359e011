#pragma once
// Convergence diagnostics of a sampler's draws: the rank-normalised split
// R-hat and the bulk and tail effective sample sizes (chains split in
// halves; draws replaced by the normal scores of their pooled ranks; R-hat
// the larger of the bulk and the folded value; ESS from the chains'
// combined autocorrelations truncated by Geyer's initial monotone
// sequence). Native so that a posterior of many draws is diagnosed in
// milliseconds, not in the interpreter.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace calib {

// Φ⁻¹(p): Wichura's rational approximations (algorithm AS 241), accurate to
// about 1e-16; ±inf at 1 and 0, NaN outside [0, 1].
inline double normal_quantile(double p) {
    static constexpr double central_num[] = {2.5090809287301226727e3, 3.3430575583588128105e4,
                                             6.7265770927008700853e4, 4.5921953931549871457e4,
                                             1.3731693765509461125e4, 1.9715909503065514427e3,
                                             1.3314166789178437745e2, 3.3871328727963666080e0};
    static constexpr double central_den[] = {5.2264952788528545610e3, 2.8729085735721942674e4,
                                             3.9307895800092710610e4, 2.1213794301586595867e4,
                                             5.3941960214247511077e3, 6.8718700749205790830e2,
                                             4.2313330701600911252e1, 1.0};
    static constexpr double near_num[] = {7.7454501427834140764e-4, 2.2723844989269184583e-2,
                                          2.4178072517745061177e-1, 1.2704582524523683826e0,
                                          3.6478483247632046050e0,  5.7694972214606914055e0,
                                          4.6303378461565452959e0,  1.4234371107496835773e0};
    static constexpr double near_den[] = {1.0507500716444168432e-9, 5.4759380849953449460e-4,
                                          1.5198666563616457197e-2, 1.4810397642748007459e-1,
                                          6.8976733498510000455e-1, 1.6763848301838038494e0,
                                          2.0531916266377588219e0,  1.0};
    static constexpr double far_num[] = {2.0103343992922881327e-7, 2.7115555687434875782e-5,
                                         1.2426609473880784386e-3, 2.6532189526576123093e-2,
                                         2.9656057182850489123e-1, 1.7848265399172913358e0,
                                         5.4637849111641143699e0,  6.6579046435011037772e0};
    static constexpr double far_den[] = {2.0442631033899397856e-15, 1.4215117583164458887e-7,
                                         1.8463183175100546818e-5,  7.8686913114561325910e-4,
                                         1.4875361290850614853e-2,  1.3692988092273580531e-1,
                                         5.9983220655588793769e-1,  1.0};
    const auto ratio = [](const double* num, const double* den, double r) {
        double a = 0.0, b = 0.0;
        for (int k = 0; k < 8; ++k) {
            a = a * r + num[k];
            b = b * r + den[k];
        }
        return a / b;
    };
    if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
    const double q = p - 0.5;
    if (std::abs(q) <= 0.425) return q * ratio(central_num, central_den, 0.180625 - q * q);
    const double s = std::sqrt(-std::log(std::min(p, 1.0 - p)));
    double x = std::numeric_limits<double>::infinity();  // p of 0 or 1
    if (s <= 5.0)
        x = ratio(near_num, near_den, s - 1.6);
    else if (std::isfinite(s))
        x = ratio(far_num, far_den, s - 5.0);
    return q < 0.0 ? -x : x;
}

// Rows of equal length, one per (split) chain.
struct DrawRows {
    std::size_t rows = 0, length = 0;
    std::vector<double> values;  // row-major
    double* row(std::size_t r) { return values.data() + r * length; }
    const double* row(std::size_t r) const { return values.data() + r * length; }
};

namespace draw_detail {

// Radix-2 transforms of one power-of-two size, written out in reals
// (std::complex's product checks for infinities on every multiplication),
// with the twiddle factors computed once for all the rows.
class Fourier {
public:
    explicit Fourier(std::size_t size) : size_(size), cos_(size / 2), sin_(size / 2) {
        for (std::size_t k = 0; k < size / 2; ++k) {
            const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(size);
            cos_[k] = std::cos(angle);
            sin_[k] = std::sin(angle);
        }
    }
    std::size_t size() const { return size_; }

    // In place; the inverse unscaled.
    void transform(std::vector<double>& re, std::vector<double>& im, bool inverse) const {
        const std::size_t n = size_;
        for (std::size_t i = 1, j = 0; i < n; ++i) {
            std::size_t bit = n >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
        }
        const double sign = inverse ? 1.0 : -1.0;
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const std::size_t half = len / 2, stride = n / len;
            for (std::size_t i = 0; i < n; i += len)
                for (std::size_t k = 0; k < half; ++k) {
                    const double wr = cos_[k * stride], wi = sign * sin_[k * stride];
                    const std::size_t a = i + k, b = a + half;
                    const double vr = re[b] * wr - im[b] * wi, vi = re[b] * wi + im[b] * wr;
                    re[b] = re[a] - vr;
                    im[b] = im[a] - vi;
                    re[a] += vr;
                    im[a] += vi;
                }
        }
    }

private:
    std::size_t size_;
    std::vector<double> cos_, sin_;
};

inline double mean(const double* x, std::size_t n) { return std::accumulate(x, x + n, 0.0) / static_cast<double>(n); }

inline double sample_variance(const double* x, std::size_t n) {
    const double m = mean(x, n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
    return s / static_cast<double>(n - 1);
}

// The size that holds a row of n and its lags without wrapping around.
inline std::size_t padded_size(std::size_t n) {
    std::size_t size = 1;
    while (size < 2 * n - 1) size <<= 1;
    return size;
}

// The biased autocovariances (divided by n) of one centred row at lags 0..n-1.
inline std::vector<double> autocovariance(const double* centred, std::size_t n, const Fourier& fourier) {
    const std::size_t size = fourier.size();
    std::vector<double> re(size, 0.0), im(size, 0.0);
    std::copy(centred, centred + n, re.begin());
    fourier.transform(re, im, false);
    for (std::size_t i = 0; i < size; ++i) {
        re[i] = re[i] * re[i] + im[i] * im[i];
        im[i] = 0.0;
    }
    fourier.transform(re, im, true);
    std::vector<double> out(n);
    for (std::size_t t = 0; t < n; ++t) out[t] = re[t] / static_cast<double>(size) / static_cast<double>(n);
    return out;
}

// The chains' mean biased autocovariance at each lag, as the truncation asks
// for them: the first lags by direct sums (a well-mixed chain stops within
// a few dozen), all of them by transforms once a lag beyond those is asked.
class MeanAutocovariance {
public:
    explicit MeanAutocovariance(const DrawRows& x) : x_(x), centred_(x.values), means_(x.rows) {
        for (std::size_t r = 0; r < x.rows; ++r) {
            means_[r] = mean(x.row(r), x.length);
            for (std::size_t i = 0; i < x.length; ++i) centred_[r * x.length + i] -= means_[r];
        }
        std::size_t log_size = 0;
        while ((std::size_t{1} << log_size) < padded_size(x.length)) ++log_size;
        direct_lags_ = 8 * log_size;
    }

    double operator()(std::size_t lag) {
        if (lag < direct_lags_ && all_.empty()) return direct(lag);
        if (all_.empty()) transformed();
        return all_[lag];
    }

    const std::vector<double>& row_means() const { return means_; }

private:
    const DrawRows& x_;
    std::vector<double> centred_, means_, all_;
    std::size_t direct_lags_ = 0;

    double direct(std::size_t lag) const {
        const std::size_t n = x_.length;
        double sum = 0.0;
        for (std::size_t r = 0; r < x_.rows; ++r) {
            const double* c = centred_.data() + r * n;
            double s = 0.0;
            for (std::size_t i = 0; i + lag < n; ++i) s += c[i] * c[i + lag];
            sum += s / static_cast<double>(n);
        }
        return sum / static_cast<double>(x_.rows);
    }

    void transformed() {
        const std::size_t n = x_.length;
        const Fourier fourier(padded_size(n));
        all_.assign(n, 0.0);
        for (std::size_t r = 0; r < x_.rows; ++r) {
            const std::vector<double> acov = autocovariance(centred_.data() + r * n, n, fourier);
            for (std::size_t t = 0; t < n; ++t) all_[t] += acov[t];
        }
        for (double& v : all_) v /= static_cast<double>(x_.rows);
    }
};

// numpy's linear quantile of sorted values.
inline double quantile(const std::vector<double>& sorted, double q) {
    const double h = static_cast<double>(sorted.size() - 1) * q;
    const std::size_t low = static_cast<std::size_t>(std::floor(h));
    if (low + 1 >= sorted.size()) return sorted.back();
    const double t = h - static_cast<double>(low), a = sorted[low], b = sorted[low + 1], diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

inline std::vector<double> sorted_values(const DrawRows& x) {
    std::vector<double> v = x.values;
    std::sort(v.begin(), v.end());
    return v;
}

inline double median(const std::vector<double>& v) {
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace draw_detail

// (chains, draws) -> (2 chains, draws / 2); an odd middle draw is dropped.
inline DrawRows split_chains(const DrawRows& x) {
    const std::size_t half = x.length / 2;
    DrawRows out{2 * x.rows, half, std::vector<double>(2 * x.rows * half)};
    for (std::size_t c = 0; c < x.rows; ++c) {
        std::copy(x.row(c), x.row(c) + half, out.row(c));
        std::copy(x.row(c) + (x.length - half), x.row(c) + x.length, out.row(x.rows + c));
    }
    return out;
}

// Normal scores of the pooled ranks (ties share their average), Blom's offset 3/8.
inline DrawRows rank_normalised(const DrawRows& x) {
    const std::size_t n = x.values.size();
    std::vector<std::pair<double, std::size_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {x.values[i], i};
    std::sort(order.begin(), order.end());
    DrawRows out{x.rows, x.length, std::vector<double>(n)};
    for (std::size_t first = 0; first < n;) {
        std::size_t end = first + 1;
        while (end < n && order[end].first == order[first].first) ++end;
        const double rank = static_cast<double>(first) + static_cast<double>(end - first + 1) / 2.0;
        const double z = normal_quantile((rank - 0.375) / (static_cast<double>(n) + 0.25));
        for (std::size_t k = first; k < end; ++k) out.values[order[k].second] = z;
        first = end;
    }
    return out;
}

// The classic potential scale reduction of rows; NaN when they do not vary.
inline double plain_rhat(const DrawRows& x) {
    const double n = static_cast<double>(x.length);
    std::vector<double> means(x.rows);
    double within = 0.0;
    for (std::size_t r = 0; r < x.rows; ++r) {
        means[r] = draw_detail::mean(x.row(r), x.length);
        within += draw_detail::sample_variance(x.row(r), x.length);
    }
    within /= static_cast<double>(x.rows);
    const double between = n * draw_detail::sample_variance(means.data(), x.rows);
    if (within == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(((n - 1.0) / n * within + between / n) / within);
}

// ESS of rows from their combined autocorrelations, truncated where the sums
// of pairs turn negative and made monotone (Geyer).
inline double effective_size(const DrawRows& x) {
    const std::size_t m = x.rows, n = x.length;
    if (n < 4) return std::numeric_limits<double>::quiet_NaN();
    draw_detail::MeanAutocovariance acov(x);
    const std::vector<double>& means = acov.row_means();
    const double nd = static_cast<double>(n);
    const double mean_var = acov(0) * nd / (nd - 1.0);
    double var_plus = mean_var * (nd - 1.0) / nd;
    if (m > 1) var_plus += draw_detail::sample_variance(means.data(), m);
    if (var_plus == 0.0) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> kept(n, 0.0);
    const auto rho_at = [&](long long lag) { return 1.0 - (mean_var - acov(static_cast<std::size_t>(lag))) / var_plus; };
    kept[0] = 1.0;
    kept[1] = rho_at(1);
    // Signed: with 4 draws a row, or an anticorrelated first lag, no pair is
    // taken and the last kept lag is "-1".
    const long long len = static_cast<long long>(n);
    long long t = 1;
    double even = 1.0, odd = kept[1];
    while (t < len - 3 && even + odd > 0.0) {
        even = rho_at(t + 1);
        odd = rho_at(t + 2);
        if (even + odd >= 0.0) {
            kept[static_cast<std::size_t>(t + 1)] = even;
            kept[static_cast<std::size_t>(t + 2)] = odd;
        }
        t += 2;
    }
    const long long last = t - 2;
    const auto at = [&](long long k) -> double& { return kept[static_cast<std::size_t>(k)]; };
    if (even > 0.0) at(last + 1) = even;
    for (t = 1; t <= last - 2; t += 2)
        if (at(t + 1) + at(t + 2) > at(t - 1) + at(t)) at(t + 1) = at(t + 2) = (at(t - 1) + at(t)) / 2.0;
    double sum = 0.0;
    for (long long k = 0; k <= last; ++k) sum += at(k);
    const double total = static_cast<double>(m) * nd;
    const double tau = std::max(-1.0 + 2.0 * sum + at(last + 1), 1.0 / std::log10(total));
    return total / tau;
}

struct DrawDiagnostics {
    double rhat = std::numeric_limits<double>::quiet_NaN();
    double ess_bulk = std::numeric_limits<double>::quiet_NaN();
    double ess_tail = std::numeric_limits<double>::quiet_NaN();
};

// One parameter's draws (chains, draws); NaN throughout for fewer than 8
// draws a chain or a value that is not finite.
inline DrawDiagnostics diagnose(const DrawRows& x) {
    DrawDiagnostics out;
    if (x.length < 8 || x.rows == 0) return out;
    for (double v : x.values)
        if (!std::isfinite(v)) return out;
    const DrawRows split = split_chains(x);
    const DrawRows bulk = rank_normalised(split);
    const std::vector<double> sorted = draw_detail::sorted_values(split);
    DrawRows folded = split;
    const double centre = draw_detail::median(sorted);
    for (double& v : folded.values) v = std::abs(v - centre);
    out.rhat = std::max(plain_rhat(bulk), plain_rhat(rank_normalised(folded)));
    out.ess_bulk = effective_size(bulk);
    const auto indicator_ess = [&](double q) {
        const double bound = draw_detail::quantile(sorted, q);
        DrawRows indicator = split;
        for (double& v : indicator.values) v = v <= bound ? 1.0 : 0.0;
        return effective_size(indicator);
    };
    const double low = indicator_ess(0.05), high = indicator_ess(0.95);
    const double tail = high < low ? high : low;  // NaN when the 5 % one is
    out.ess_tail = tail;
    return out;
}

}  // namespace calib
