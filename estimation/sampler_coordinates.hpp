#pragma once
// The coordinates a sampler moves in. Unconstrained ones map each parameter
// onto the whole line: the log of its distance from a single bound, the log
// odds of its place between two. A positive parameter whose posterior spans
// orders of magnitude is near-gaussian in its log, where a random walk of
// one scale covers it; a posterior that reaches a bound, though, gets a long
// tail there, so these are a choice, not the default. The density gains the
// log-Jacobian of the map; the priors stay those of the parameters.
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace calib {

enum class CoordinateKind {
    Identity,  // no finite bound
    LogAbove,  // x = low + e^y
    LogBelow,  // x = high - e^y
    LogOdds,   // x = low + (high - low) / (1 + e^-y)
};

class SamplerCoordinates {
public:
    SamplerCoordinates() = default;

    // The parameters themselves.
    static SamplerCoordinates identity(const std::vector<double>& low, const std::vector<double>& high) {
        SamplerCoordinates c(low, high);
        c.kinds_.assign(low.size(), CoordinateKind::Identity);
        return c;
    }

    // Each parameter mapped onto the line by the bounds it has.
    static SamplerCoordinates unconstrained(const std::vector<double>& low, const std::vector<double>& high) {
        SamplerCoordinates c(low, high);
        for (std::size_t i = 0; i < low.size(); ++i) {
            const bool below = std::isfinite(low[i]), above = std::isfinite(high[i]);
            c.kinds_.push_back(below && above ? CoordinateKind::LogOdds
                               : below        ? CoordinateKind::LogAbove
                               : above        ? CoordinateKind::LogBelow
                                              : CoordinateKind::Identity);
        }
        return c;
    }

    std::size_t dimension() const { return kinds_.size(); }

    // A point on a bound (or beyond) has no finite coordinate: ±inf or NaN,
    // which the density rejects.
    double to_sampler(std::size_t i, double x) const {
        switch (kinds_[i]) {
            case CoordinateKind::LogAbove: return std::log(x - low_[i]);
            case CoordinateKind::LogBelow: return std::log(high_[i] - x);
            case CoordinateKind::LogOdds: return std::log(x - low_[i]) - std::log(high_[i] - x);
            default: return x;
        }
    }

    double to_parameter(std::size_t i, double y) const {
        switch (kinds_[i]) {
            case CoordinateKind::LogAbove: return low_[i] + std::exp(y);
            case CoordinateKind::LogBelow: return high_[i] - std::exp(y);
            case CoordinateKind::LogOdds:
                // From the nearer bound, so that neither end loses its digits.
                return y < 0.0 ? low_[i] + (high_[i] - low_[i]) * std::exp(-softplus(-y))
                               : high_[i] - (high_[i] - low_[i]) * std::exp(-softplus(y));
            default: return y;
        }
    }

    std::vector<double> to_sampler(const std::vector<double>& x) const {
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = to_sampler(i, x[i]);
        return y;
    }

    std::vector<double> to_parameters(const std::vector<double>& y) const {
        std::vector<double> x(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) x[i] = to_parameter(i, y[i]);
        return x;
    }

    // log |dx/dy|: -inf where the map saturates, so that such a point is
    // never taken.
    double log_jacobian(const std::vector<double>& y) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            switch (kinds_[i]) {
                case CoordinateKind::Identity: break;
                case CoordinateKind::LogAbove:
                case CoordinateKind::LogBelow: sum += y[i]; break;
                case CoordinateKind::LogOdds:
                    sum += std::log(high_[i] - low_[i]) - softplus(-y[i]) - softplus(y[i]);
                    break;
            }
        }
        return std::isfinite(sum) ? sum : -std::numeric_limits<double>::infinity();
    }

    // A covariance of the parameters near x (d × d, row-major) carried to
    // these coordinates to first order: J Σ Jᵀ with J = dy/dx at x.
    std::vector<double> covariance_at(const std::vector<double>& x, const std::vector<double>& covariance) const {
        const std::size_t d = x.size();
        std::vector<double> slope(d, 1.0), out(covariance);
        for (std::size_t i = 0; i < d; ++i) {
            switch (kinds_[i]) {
                case CoordinateKind::Identity: break;
                case CoordinateKind::LogAbove: slope[i] = 1.0 / (x[i] - low_[i]); break;
                case CoordinateKind::LogBelow: slope[i] = 1.0 / (high_[i] - x[i]); break;
                case CoordinateKind::LogOdds: slope[i] = 1.0 / (x[i] - low_[i]) + 1.0 / (high_[i] - x[i]); break;
            }
        }
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) out[i * d + j] *= slope[i] * slope[j];
        return out;
    }

private:
    std::vector<double> low_, high_;
    std::vector<CoordinateKind> kinds_;

    SamplerCoordinates(std::vector<double> low, std::vector<double> high) : low_(std::move(low)), high_(std::move(high)) {}

    // log(1 + e^v) without overflow.
    static double softplus(double v) { return v > 0.0 ? v + std::log1p(std::exp(-v)) : std::log1p(std::exp(v)); }
};

}  // namespace calib
