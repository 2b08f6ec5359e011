#pragma once
// The density a sampler explores: the priors of the sampled parameters,
// truncated to their bounds, and the likelihood of the evaluation's observed
// data. A whole set of points is scored in one batch of the evaluation, so
// that every step of a sampler keeps every core busy.
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console/config.hpp"
#include "data/observed_data.hpp"
#include "estimation/prior.hpp"
#include "estimation/sampler_coordinates.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"
#include "search/particle_swarm_optimizer.hpp"

namespace calib {

// What is sampled, and what the simulation gets besides.
struct SampledParameters {
    std::vector<std::string> names;  // sampled, in this order
    std::vector<double> low, high;   // the bounds of each, possibly infinite
    std::vector<Prior> priors;       // one per name
    std::vector<std::string> fixed_names;
    std::vector<double> fixed_values;
    // The sampled parameter that is the noise sd of the gaussian likelihood
    // (never simulated), or -1; a fixed one is fixed_sigma (NaN: none, and σ
    // is integrated out).
    int sigma = -1;
    double fixed_sigma = std::numeric_limits<double>::quiet_NaN();

    std::size_t dimension() const { return names.size(); }

    void validate() const {
        const std::size_t d = names.size();
        if (d == 0) throw std::invalid_argument("there is no parameter to sample");
        if (low.size() != d || high.size() != d || priors.size() != d)
            throw std::invalid_argument("one bound pair and one prior per sampled parameter are needed");
        if (fixed_values.size() != fixed_names.size())
            throw std::invalid_argument("one value per fixed parameter is needed");
        for (std::size_t i = 0; i < d; ++i)
            if (!(low[i] < high[i]))
                throw std::invalid_argument("the bounds of '" + names[i] + "' are not increasing");
        if (sigma >= static_cast<int>(d)) throw std::invalid_argument("the noise parameter is not among those sampled");
    }
};

// One point's density in parts: log_prior is -inf outside the priors' support
// or the bounds (the point is then not simulated), log_likelihood -inf when
// its simulation failed; log_jacobian carries the density to the sampler's
// coordinates (0 in the parameters themselves).
struct Density {
    double log_prior = -std::numeric_limits<double>::infinity();
    double log_likelihood = -std::numeric_limits<double>::infinity();
    double log_jacobian = 0.0;

    bool finite() const { return std::isfinite(log_prior) && std::isfinite(log_likelihood); }
    // Tempering flattens the likelihood only: prior and Jacobian stay whole.
    double tempered(double beta) const {
        return finite() ? log_prior + log_jacobian + beta * log_likelihood : log_prior;
    }
};

template <class Eval>
class PosteriorTarget {
public:
    using Point = std::vector<double>;

    // unconstrained: the sampler moves in coordinates on the whole line
    // (SamplerCoordinates), else in the parameters themselves.
    PosteriorTarget(Eval& evaluation, SampledParameters parameters, InterruptCheck interrupted = {},
                    bool unconstrained = false)
        : evaluation_(evaluation), parameters_(std::move(parameters)), interrupted_(std::move(interrupted)) {
        parameters_.validate();
        coordinates_ = unconstrained ? SamplerCoordinates::unconstrained(parameters_.low, parameters_.high)
                                     : SamplerCoordinates::identity(parameters_.low, parameters_.high);
        if (evaluation_.load_target_data(times_, observed_) != ErrorCode::NoError)
            throw std::runtime_error("the observed data could not be loaded");
        observed_count_ = observed_count(observed_);
        if (observed_count_ == 0) throw std::runtime_error("there are no observed values to sample against");
        if (evaluation_.parameter_check) evaluation_.parameter_check(simulated_names());
        evaluation_.likelihood.require_estimated(simulated_names());
    }

    const SampledParameters& parameters() const { return parameters_; }
    const SamplerCoordinates& coordinates() const { return coordinates_; }
    std::size_t dimension() const { return parameters_.dimension(); }
    std::size_t simulations() const { return simulations_; }
    std::size_t failures() const { return failures_; }

    double log_prior(const Point& x) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!(x[i] >= parameters_.low[i] && x[i] <= parameters_.high[i]))
                return -std::numeric_limits<double>::infinity();
            sum += parameters_.priors[i].log_density(x[i]);
        }
        return std::isnan(sum) ? -std::numeric_limits<double>::infinity() : sum;
    }

    // Points in the sampler's coordinates; every one inside the support is
    // simulated, all in one batch.
    std::vector<Density> densities(const std::vector<Point>& points) {
        std::vector<Density> out(points.size());
        std::vector<EVarManager<EFloat64>> batch;
        std::vector<std::size_t> simulated;
        std::vector<Point> xs(points.size());
        for (std::size_t k = 0; k < points.size(); ++k) {
            xs[k] = coordinates_.to_parameters(points[k]);
            out[k].log_prior = log_prior(xs[k]);
            out[k].log_jacobian = coordinates_.log_jacobian(points[k]);
            if (!std::isfinite(out[k].log_jacobian)) out[k].log_prior = -std::numeric_limits<double>::infinity();
            if (!std::isfinite(out[k].log_prior)) continue;
            batch.push_back(set_of(xs[k]));
            simulated.push_back(k);
        }
        if (batch.empty()) return out;
        ErrorCode code = ErrorCode::NoError;
        const auto series = evaluation_.evaluate(batch, times_, code, "Sampling");
        simulations_ += batch.size();
        for (std::size_t s = 0; s < simulated.size(); ++s) {
            const std::size_t k = simulated[s];
            out[k].log_likelihood = log_likelihood(series[s], batch[s], xs[k]);
            if (!std::isfinite(out[k].log_likelihood)) ++failures_;
        }
        if (interrupted_ && interrupted_()) throw RunInterrupted();
        return out;
    }

private:
    Eval& evaluation_;
    SampledParameters parameters_;
    SamplerCoordinates coordinates_;
    InterruptCheck interrupted_;
    std::vector<EFloat64> times_, observed_;
    std::size_t observed_count_ = 0;
    std::size_t simulations_ = 0, failures_ = 0;

    std::vector<std::string> simulated_names() const {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < parameters_.names.size(); ++i)
            if (static_cast<int>(i) != parameters_.sigma) names.push_back(parameters_.names[i]);
        names.insert(names.end(), parameters_.fixed_names.begin(), parameters_.fixed_names.end());
        return names;
    }

    // The sampled values (the noise sd left out) and the fixed ones.
    EVarManager<EFloat64> set_of(const Point& x) const {
        EVarManager<EFloat64> set;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (static_cast<int>(i) == parameters_.sigma) continue;
            set.add(parameters_.names[i], EVar<EFloat64>(EFloat64(x[i]), EFloat64(parameters_.low[i]),
                                                         EFloat64(parameters_.high[i])));
        }
        for (std::size_t i = 0; i < parameters_.fixed_names.size(); ++i) {
            const EFloat64 v(parameters_.fixed_values[i]);
            set.add(parameters_.fixed_names[i], EVar<EFloat64>(v, v, v));
        }
        return set;
    }

    // log L under the evaluation's likelihood: a count likelihood's error is
    // its negative log-likelihood; the gaussian one's is the (weighted) sum
    // of squares, with a noise sd σ -m log σ - (m/2) log 2π - SSE / (2σ²),
    // without one σ integrated out under a 1/σ prior, -(m/2) log SSE. A
    // failed set (its series too short, a count its mean cannot produce)
    // scores -inf.
    double log_likelihood(const std::vector<EFloat64>& fitted, const EVarManager<EFloat64>& set, const Point& x) {
        constexpr double minus_inf = -std::numeric_limits<double>::infinity();
        if (fitted.size() < observed_.size()) return minus_inf;
        const double error = evaluation_.compute_set_error(observed_, fitted, set).value;
        if (!std::isfinite(error)) return minus_inf;
        if (evaluation_.likelihood.counts()) return -error;
        const double m = static_cast<double>(observed_count_);
        const double sigma =
            parameters_.sigma >= 0 ? x[static_cast<std::size_t>(parameters_.sigma)] : parameters_.fixed_sigma;
        if (std::isnan(sigma)) return -0.5 * m * std::log(std::max(error, std::numeric_limits<double>::min()));
        if (!(sigma > 0.0)) return minus_inf;
        return -m * std::log(sigma) - 0.5 * m * std::log(2.0 * M_PI) - error / (2.0 * sigma * sigma);
    }
};

}  // namespace calib
