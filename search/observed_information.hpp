#pragma once
// The observed information of a negative log-likelihood: its Hessian by
// finite differences, all points of the stencil evaluated as one batch so
// that their simulations run side by side, and its inverse, the covariance.
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "search/levenberg_marquardt.hpp"

namespace calib {

// One value per point of a batch, in batch order; not finite where a point
// could not be evaluated.
using ValueBatch = std::function<std::vector<double>(const std::vector<std::vector<double>>&)>;

namespace information_detail {

// A coordinate's step and its two stencil points: x + s h and, when the box
// allows, x - s h (a central second difference), else x + 2 s h.
struct Axis {
    double h = 0.0;  // signed: towards the side that stays in the box
    bool central = false;
};

inline Axis axis(double x, double lo, double hi) {
    const double h = std::pow(std::numeric_limits<double>::epsilon(), 0.25) * std::max(std::fabs(x), 1e-3 * (hi - lo));
    Axis a;
    if (!(h > 0.0)) return a;
    if (x + h <= hi) {
        a.h = h;
        a.central = x - h >= lo;
    } else if (x - h >= lo) {
        a.h = -h;
    } else {
        return a;  // too narrow a range to step in
    }
    if (!a.central && !(x + 2.0 * a.h <= hi && x + 2.0 * a.h >= lo)) a.h = 0.0;
    return a;
}

}  // namespace information_detail

// The p x p Hessian (row-major) of the function at x: central second
// differences on the diagonal where the box allows, one-sided otherwise, and
// forward cross differences off it; 1 + 2p + p(p-1)/2 points in one batch.
// NaN in the rows of coordinates that cannot be stepped or whose points fail.
inline std::vector<double> hessian(const ValueBatch& evaluate, const Box& box, const std::vector<double>& x) {
    using information_detail::Axis;
    const std::size_t p = x.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Axis> axes(p);
    for (std::size_t j = 0; j < p; ++j) axes[j] = information_detail::axis(x[j], box.lower[j], box.upper[j]);
    std::vector<std::vector<double>> points{x};
    for (std::size_t j = 0; j < p; ++j) {
        points.push_back(x), points.back()[j] += axes[j].h;
        points.push_back(x), points.back()[j] += axes[j].central ? -axes[j].h : 2.0 * axes[j].h;
    }
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a + 1; b < p; ++b) {
            points.push_back(x);
            points.back()[a] += axes[a].h;
            points.back()[b] += axes[b].h;
        }
    const std::vector<double> f = evaluate(points);
    std::vector<double> H(p * p, nan);
    if (f.size() != points.size() || !std::isfinite(f[0])) return H;
    auto one = [&](std::size_t j) { return f[1 + 2 * j]; };
    auto two = [&](std::size_t j) { return f[2 + 2 * j]; };
    for (std::size_t j = 0; j < p; ++j) {
        const double h = axes[j].h;
        if (h == 0.0) continue;
        H[j * p + j] = axes[j].central ? (one(j) - 2.0 * f[0] + two(j)) / (h * h)
                                       : (two(j) - 2.0 * one(j) + f[0]) / (h * h);
    }
    std::size_t k = 1 + 2 * p;
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a + 1; b < p; ++b, ++k) {
            if (axes[a].h == 0.0 || axes[b].h == 0.0) continue;
            const double v = (f[k] - one(a) - one(b) + f[0]) / (axes[a].h * axes[b].h);
            H[a * p + b] = H[b * p + a] = v;
        }
    for (double& v : H)
        if (!std::isfinite(v)) v = nan;
    return H;
}

// The inverse of a p x p information matrix (row-major). A coordinate whose
// curvature is not positive, or that is (nearly) a combination of the ones
// before it, gets NaN in its row and column; the others their covariance
// among themselves.
inline std::vector<double> inverse_information(const std::vector<double>& H, std::size_t p) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> cov(p * p, nan);
    if (H.size() != p * p) return cov;
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < p; ++j)
        if (H[j * p + j] > 0.0 && std::isfinite(H[j * p + j])) kept.push_back(j);
    // Scaled to a unit diagonal, a small Cholesky pivot means a dependent coordinate.
    std::vector<double> L;
    for (bool dropped = true; dropped && !kept.empty();) {
        dropped = false;
        const std::size_t k = kept.size();
        L.assign(k * k, 0.0);
        for (std::size_t r = 0; r < k && !dropped; ++r)
            for (std::size_t c = 0; c <= r; ++c) {
                const std::size_t i = kept[r], j = kept[c];
                double s = H[i * p + j] / std::sqrt(H[i * p + i] * H[j * p + j]);
                if (!std::isfinite(s)) s = nan;
                for (std::size_t q = 0; q < c; ++q) s -= L[r * k + q] * L[c * k + q];
                if (c < r) {
                    L[r * k + c] = s / L[c * k + c];
                } else if (s > 1e-10) {
                    L[r * k + r] = std::sqrt(s);
                } else {
                    kept.erase(kept.begin() + static_cast<long>(r));
                    dropped = true;
                    break;
                }
            }
    }
    const std::size_t k = kept.size();
    // L^-1 column by column (forward substitution), then (L L^T)^-1 = L^-T L^-1.
    std::vector<double> inverse(k * k, 0.0);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t r = c; r < k; ++r) {
            double s = r == c ? 1.0 : 0.0;
            for (std::size_t q = c; q < r; ++q) s -= L[r * k + q] * inverse[q * k + c];
            inverse[r * k + c] = s / L[r * k + r];
        }
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) {
            double s = 0.0;
            for (std::size_t q = std::max(a, b); q < k; ++q) s += inverse[q * k + a] * inverse[q * k + b];
            const std::size_t i = kept[a], j = kept[b];
            cov[i * p + j] = s / std::sqrt(H[i * p + i] * H[j * p + j]);
        }
    return cov;
}

}  // namespace calib
