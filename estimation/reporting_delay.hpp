#pragma once
// The delay from an event to its report, discretised to whole days: the
// probability of a delay of m days is F(m + 1) - F(m) for the distribution's
// CDF F, up to the first day whose remaining tail falls below 1e-9, and the
// kept probabilities are renormalised to sum to 1.
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace calib {

enum class DelayKind { Gamma, Lognormal };

namespace delay_detail {

constexpr double tail_cut = 1e-9;
constexpr std::size_t max_days = 100000;  // a delay this long is surely a slip of the caller

// The regularized incomplete gamma functions P(a, x) and Q(a, x) = 1 - P,
// each from the expansion that converges fast where it is used: the series
// below a + 1, the continued fraction above (modified Lentz).
struct IncompleteGamma {
    double p, q;
};

inline IncompleteGamma incomplete_gamma(double a, double x) {
    if (!(x > 0.0)) return {0.0, 1.0};
    const double log_prefix = a * std::log(x) - x - std::lgamma(a);
    constexpr double eps = 4.0 * std::numeric_limits<double>::epsilon();  // reachable: a step may not hit 1 exactly
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 10000 && std::fabs(term) > std::fabs(sum) * eps; ++n) {
            term *= x / (a + n);
            sum += term;
        }
        const double p = sum * std::exp(log_prefix);
        return {p, 1.0 - p};
    }
    constexpr double tiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int n = 1; n < 10000; ++n) {
        const double an = -n * (n - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < eps) break;
    }
    const double q = std::exp(log_prefix) * h;
    return {1.0 - q, q};
}

// (CDF, survival) at x of the distribution with this mean and sd.
inline IncompleteGamma cdf(DelayKind kind, double mean, double sd, double x) {
    if (kind == DelayKind::Gamma) {
        const double shape = (mean / sd) * (mean / sd), scale = sd * sd / mean;
        return incomplete_gamma(shape, x / scale);
    }
    if (!(x > 0.0)) return {0.0, 1.0};
    const double sigma2 = std::log1p((sd / mean) * (sd / mean));
    const double mu = std::log(mean) - sigma2 / 2.0;
    const double z = (std::log(x) - mu) / std::sqrt(2.0 * sigma2);
    return {0.5 * std::erfc(-z), 0.5 * std::erfc(z)};
}

}  // namespace delay_detail

inline const char* delay_kind_name(DelayKind kind) { return kind == DelayKind::Gamma ? "gamma" : "lognormal"; }

// The daily probabilities p[0], p[1], ... (see above); std::invalid_argument
// for a mean or sd that is not a positive number.
inline std::vector<double> discretised_delay(DelayKind kind, double mean, double sd) {
    if (!(mean > 0.0) || !(sd > 0.0) || !std::isfinite(mean) || !std::isfinite(sd))
        throw std::invalid_argument(std::string("ModelSimulation: reporting_delay (\"") + delay_kind_name(kind) +
                                    "\", mean, sd) needs a positive mean and sd, got " + std::to_string(mean) +
                                    " and " + std::to_string(sd));
    std::vector<double> p;
    double below = 0.0;  // F at the start of the day
    for (std::size_t m = 0;; ++m) {
        if (m >= delay_detail::max_days)
            throw std::invalid_argument("ModelSimulation: reporting_delay with mean " + std::to_string(mean) +
                                        " and sd " + std::to_string(sd) + " lasts more than " +
                                        std::to_string(delay_detail::max_days) + " days");
        const auto next = delay_detail::cdf(kind, mean, sd, static_cast<double>(m + 1));
        p.push_back(next.p - below);
        below = next.p;
        if (next.q < delay_detail::tail_cut) break;
    }
    double total = 0.0;
    for (double x : p) total += x;
    for (double& x : p) x /= total;
    return p;
}

}  // namespace calib
