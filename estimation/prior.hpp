#pragma once
// Prior distributions of the sampled parameters, described by data so that a
// sampler evaluates them natively, and the random source of the samplers:
// every draw comes from one 64-bit twister through transformations written
// here, so that a seed gives the same numbers with any standard library.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace calib {

class SamplerRandom {
public:
    explicit SamplerRandom(std::uint64_t seed) : engine_(seed) {}

    // In [0, 1), 53 bits.
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    // In (0, 1): safe for logarithms.
    double open_uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53; }
    // Box-Muller, one value per pair of uniforms, so that no state is cached.
    double normal() {
        const double r = std::sqrt(-2.0 * std::log(open_uniform()));
        return r * std::cos(2.0 * M_PI * uniform());
    }
    // Marsaglia and Tsang; shapes below 1 through the boost u^(1/shape).
    double gamma(double shape) {
        if (shape < 1.0) return gamma(shape + 1.0) * std::pow(open_uniform(), 1.0 / shape);
        const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
        for (;;) {
            double x, v;
            do {
                x = normal();
                v = 1.0 + c * x;
            } while (v <= 0.0);
            v = v * v * v;
            const double u = open_uniform();
            if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
        }
    }
    // An index in [0, n).
    std::size_t index(std::size_t n) { return static_cast<std::size_t>(uniform() * static_cast<double>(n)) % n; }
    std::uint64_t word() { return engine_(); }

private:
    std::mt19937_64 engine_;
};

enum class PriorKind { Uniform, Normal, LogNormal, Gamma, HalfNormal, Beta };

// a and b are the distribution's two numbers in the order of its Python
// constructor (low and high, mean and sd, mu and sigma, shape and rate, sd,
// a and b).
struct Prior {
    PriorKind kind = PriorKind::Uniform;
    double a = 0.0;
    double b = 1.0;

    static Prior make(PriorKind kind, double a, double b) {
        const Prior prior{kind, a, b};
        prior.validate();
        return prior;
    }

    void validate() const {
        auto positive = [](double x, const char* what) {
            if (!(x > 0.0) || !std::isfinite(x))
                throw std::invalid_argument(std::string(what) + " must be a positive finite number, got " +
                                            std::to_string(x));
        };
        switch (kind) {
            case PriorKind::Uniform:
                if (!(a < b) || !std::isfinite(a) || !std::isfinite(b))
                    throw std::invalid_argument("Uniform: low must be below high, both finite, got " +
                                                std::to_string(a) + " and " + std::to_string(b));
                break;
            case PriorKind::Normal:
            case PriorKind::LogNormal:
                if (!std::isfinite(a)) throw std::invalid_argument("the location must be finite");
                positive(b, kind == PriorKind::Normal ? "Normal: sd" : "LogNormal: sigma");
                break;
            case PriorKind::Gamma: positive(a, "Gamma: shape"); positive(b, "Gamma: rate"); break;
            case PriorKind::HalfNormal: positive(a, "HalfNormal: sd"); break;
            case PriorKind::Beta: positive(a, "Beta: a"); positive(b, "Beta: b"); break;
        }
    }

    // The support, for start points and default bounds.
    double lowest() const {
        switch (kind) {
            case PriorKind::Uniform: return a;
            case PriorKind::Normal: return -std::numeric_limits<double>::infinity();
            default: return 0.0;
        }
    }
    double highest() const {
        if (kind == PriorKind::Uniform) return b;
        if (kind == PriorKind::Beta) return 1.0;
        return std::numeric_limits<double>::infinity();
    }

    double log_density(double x) const {
        constexpr double minus_inf = -std::numeric_limits<double>::infinity();
        constexpr double half_log_two_pi = 0.91893853320467274178;
        if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
        switch (kind) {
            case PriorKind::Uniform: return x >= a && x <= b ? -std::log(b - a) : minus_inf;
            case PriorKind::Normal: {
                const double z = (x - a) / b;
                return -0.5 * z * z - std::log(b) - half_log_two_pi;
            }
            case PriorKind::LogNormal: {
                if (!(x > 0.0)) return minus_inf;
                const double z = (std::log(x) - a) / b;
                return -0.5 * z * z - std::log(b) - half_log_two_pi - std::log(x);
            }
            case PriorKind::Gamma:
                if (x < 0.0) return minus_inf;
                return a * std::log(b) - std::lgamma(a) + power_term(a, x) - b * x;
            case PriorKind::HalfNormal: {
                if (x < 0.0) return minus_inf;
                const double z = x / a;
                return 0.5 * std::log(2.0 / M_PI) - std::log(a) - 0.5 * z * z;
            }
            case PriorKind::Beta:
                if (x < 0.0 || x > 1.0) return minus_inf;
                return power_term(a, x) + power_term(b, 1.0 - x) - (std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b));
        }
        return minus_inf;
    }

    double draw(SamplerRandom& random) const {
        switch (kind) {
            case PriorKind::Uniform: return a + (b - a) * random.uniform();
            case PriorKind::Normal: return a + b * random.normal();
            case PriorKind::LogNormal: return std::exp(a + b * random.normal());
            case PriorKind::Gamma: return random.gamma(a) / b;
            case PriorKind::HalfNormal: return std::fabs(random.normal()) * a;
            case PriorKind::Beta: {
                const double x = random.gamma(a), y = random.gamma(b);
                return x / (x + y);
            }
        }
        return 0.0;
    }

private:
    // (shape - 1) log x, with 0 for shape 1 also at x = 0 (where the
    // product would be 0 times infinity).
    static double power_term(double shape, double x) { return shape == 1.0 ? 0.0 : (shape - 1.0) * std::log(x); }
};

// n draws of one prior from a seed: the same numbers for the same seed.
inline std::vector<double> draw_prior(const Prior& prior, std::size_t n, std::uint64_t seed) {
    SamplerRandom random(seed);
    std::vector<double> out(n);
    for (double& x : out) x = prior.draw(random);
    return out;
}

}  // namespace calib
