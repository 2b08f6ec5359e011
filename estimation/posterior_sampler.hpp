#pragma once
// A sampler run from start to kept draws: start points scored in batches,
// tuning, then the kept steps, every step of every rung in batches of the
// evaluation. All random numbers are drawn on the calling thread in a fixed
// order, and the simulations are deterministic, so a seed gives the same
// draws whatever runs the batches (any thread count, an executor).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "estimation/adaptive_metropolis.hpp"
#include "estimation/ensemble_sampler.hpp"
#include "estimation/ensemble_slice_sampler.hpp"
#include "estimation/mixture_metropolis.hpp"
#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"
#include "estimation/tempered_chains.hpp"

namespace calib {

enum class SamplerMethod { Ensemble, Adaptive, Slice, Mixture };

struct SamplerOptions {
    SamplerMethod method = SamplerMethod::Ensemble;
    std::size_t chains = 4;  // walkers of the ensemble (stretch or slice)
    std::size_t draws = 2000;
    std::size_t tune = 1000;
    std::size_t thin = 1;
    std::vector<double> temperatures{1.0};
    std::uint64_t seed = 0;
    // Starts: a gaussian around centre with start_covariance (d × d), or,
    // with centre empty, the priors; either truncated to the bounds.
    std::vector<double> centre;
    std::vector<double> start_covariance;
    // The covariance of the parameters adaptive Metropolis proposes with
    // before it has learned one (carried to the sampler's coordinates at the
    // centre); empty: one from the priors' spread.
    std::vector<double> proposal_covariance;

    void validate(std::size_t d) const {
        if (chains < 1 || draws < 1 || thin < 1) throw std::invalid_argument("chains, draws and thin must be at least 1");
        if (method == SamplerMethod::Ensemble && (chains % 2 != 0 || chains < 2 * d))
            throw std::invalid_argument("ensemble: chains (the walkers) must be even and at least twice the "
                                        "parameters (" + std::to_string(2 * d) + "), got " + std::to_string(chains));
        // A differential direction needs two walkers of the other half.
        if (method == SamplerMethod::Slice && (chains % 2 != 0 || chains < std::max<std::size_t>(2 * d, 4)))
            throw std::invalid_argument("slice: chains (the walkers) must be even and at least twice the parameters "
                                        "and 4 (" + std::to_string(std::max<std::size_t>(2 * d, 4)) + "), got " +
                                        std::to_string(chains));
        if (temperatures.empty() || temperatures.front() != 1.0)
            throw std::invalid_argument("temperatures must begin with 1");
        for (std::size_t r = 1; r < temperatures.size(); ++r)
            if (!(temperatures[r] > temperatures[r - 1]) || !std::isfinite(temperatures[r]))
                throw std::invalid_argument("temperatures must increase, finite");
        if (!centre.empty() && (centre.size() != d || start_covariance.size() != d * d))
            throw std::invalid_argument("the start centre needs d values and a d x d covariance");
        if ((method == SamplerMethod::Adaptive || method == SamplerMethod::Mixture) && !proposal_covariance.empty() &&
            proposal_covariance.size() != d * d)
            throw std::invalid_argument("adaptive: the proposal covariance must be d x d");
    }
};

// The kept draws of the rung at temperature 1 (in the parameters, whatever
// coordinates the target's chains move in), chain-major:
// draws[(c * draws + t) * d + i].
struct SamplerOutput {
    std::size_t chains = 0, draws = 0, dimension = 0;
    std::vector<double> points, log_posterior, log_likelihood;
    std::vector<double> acceptance;       // per chain, over the kept steps
    std::vector<double> swap_acceptance;  // per neighbouring pair of rungs
    std::size_t simulations = 0, failures = 0;
};

template <class Target>
class PosteriorSampler {
public:
    PosteriorSampler(Target& target, SamplerOptions options)
        : target_(target), options_(std::move(options)), random_(options_.seed) {
        options_.validate(target_.dimension());
    }

    SamplerOutput run() {
        const std::size_t d = target_.dimension();
        TemperedChains chains(options_.temperatures, options_.chains);
        start(chains);
        SamplerOutput out = prepared_output(d);
        EnsembleSampler ensemble;
        EnsembleSliceSampler slice(chains.rungs.size(), options_.tune);
        std::unique_ptr<AdaptiveMetropolis> adaptive;
        std::unique_ptr<MixtureMetropolis> mixture;
        if (options_.method == SamplerMethod::Adaptive)
            adaptive = std::make_unique<AdaptiveMetropolis>(starting_proposal(), d, chains, options_.tune);
        if (options_.method == SamplerMethod::Mixture)
            mixture = std::make_unique<MixtureMetropolis>(starting_proposal(), d, chains, options_.tune, options_.seed);
        const std::size_t steps = options_.tune + options_.draws * options_.thin;
        for (std::size_t s = 0; s < steps; ++s) {
            const bool kept_phase = s >= options_.tune;
            if (adaptive) adaptive->step(chains, target_, random_, s, kept_phase);
            else if (mixture) mixture->step(chains, target_, random_, s, kept_phase);
            else if (options_.method == SamplerMethod::Slice) slice.step(chains, target_, random_, s, kept_phase);
            else ensemble.step(chains, target_, random_, kept_phase);
            if (chains.rungs.size() > 1) chains.swap_neighbours(s, random_);
            if (kept_phase && (s - options_.tune) % options_.thin == options_.thin - 1)
                record(chains.rungs.front(), (s - options_.tune) / options_.thin, target_.coordinates(), out);
        }
        finish(chains, out);
        return out;
    }

private:
    Target& target_;
    SamplerOptions options_;
    SamplerRandom random_;
    std::vector<double> start_factor_;

    // Every chain of every rung from its own start point; the points whose
    // density is not finite (outside the support, a failed simulation) are
    // drawn again, in batches, a bounded number of times.
    void start(TemperedChains& chains) {
        const std::size_t d = target_.dimension();
        if (!options_.centre.empty() && !cholesky(options_.start_covariance, d, start_factor_))
            start_factor_.clear();
        std::vector<std::pair<std::size_t, std::size_t>> open;
        for (std::size_t r = 0; r < chains.rungs.size(); ++r)
            for (std::size_t c = 0; c < chains.chain_count(); ++c) open.emplace_back(r, c);
        for (int round = 0; round < 50 && !open.empty(); ++round) {
            ProposalBatch batch;
            for (const auto& [r, c] : open) batch.add(r, c, target_.coordinates().to_sampler(start_point()));
            const auto scored = target_.densities(batch.points);
            std::vector<std::pair<std::size_t, std::size_t>> still;
            for (std::size_t k = 0; k < scored.size(); ++k) {
                const auto [r, c] = batch.slots[k];
                if (!scored[k].finite()) {
                    still.push_back(batch.slots[k]);
                    continue;
                }
                chains.rungs[r].chains[c] = ChainPoint{batch.points[k], scored[k]};
            }
            open = std::move(still);
        }
        if (!open.empty())
            throw std::runtime_error("no start point with a finite posterior density was found for " +
                                     std::to_string(open.size()) + " chains in 50 rounds (every simulation failed, "
                                     "or the priors put no mass inside the bounds)");
    }

    std::vector<double> start_point() {
        const auto& p = target_.parameters();
        const std::size_t d = p.dimension();
        std::vector<double> x(d);
        for (int tries = 0; tries < 1000; ++tries) {
            if (options_.centre.empty()) {
                for (std::size_t i = 0; i < d; ++i) x[i] = p.priors[i].draw(random_);
            } else {
                x = options_.centre;
                std::vector<double> z(d);
                for (double& v : z) v = random_.normal();
                for (std::size_t i = 0; i < d && !start_factor_.empty(); ++i)
                    for (std::size_t k = 0; k <= i; ++k) x[i] += start_factor_[i * d + k] * z[k];
            }
            if (std::isfinite(target_.log_prior(x))) return x;
        }
        return x;  // scored as outside; the next round draws again
    }

    // The proposal covariance in the sampler's coordinates: the given one
    // carried there at the centre, moved half a standard deviation off any
    // bound it sits on; without one, a hundredth of the spread of the
    // priors' draws inside the bounds.
    std::vector<double> starting_proposal() const {
        const auto& p = target_.parameters();
        const std::size_t d = p.dimension();
        if (!options_.proposal_covariance.empty() && !options_.centre.empty()) {
            std::vector<double> at = options_.centre;
            for (std::size_t i = 0; i < d; ++i) {
                const double half_sd = 0.5 * std::sqrt(std::max(options_.proposal_covariance[i * d + i], 0.0));
                const double middle = 0.5 * (p.low[i] + p.high[i]);  // NaN or infinite without two bounds
                if (std::isfinite(p.low[i]))
                    at[i] = std::max(at[i], std::isfinite(middle) ? std::min(p.low[i] + half_sd, middle)
                                                                  : p.low[i] + half_sd);
                if (std::isfinite(p.high[i]))
                    at[i] = std::min(at[i], std::isfinite(middle) ? std::max(p.high[i] - half_sd, middle)
                                                                  : p.high[i] - half_sd);
            }
            return target_.coordinates().covariance_at(at, options_.proposal_covariance);
        }
        SamplerRandom random(options_.seed ^ 0x9e3779b97f4a7c15ULL);  // its own stream: the chains' stays as it was
        std::vector<double> covariance(d * d, 0.0);
        for (std::size_t i = 0; i < d; ++i) covariance[i * d + i] = 0.01 * prior_variance(i, random);
        return covariance;
    }

    // The variance of prior i's draws inside the bounds, in the sampler's
    // coordinates; a tenth of the span, squared, when too few fall inside.
    double prior_variance(std::size_t i, SamplerRandom& random) const {
        const auto& p = target_.parameters();
        std::vector<double> ys;
        for (int k = 0; k < 4000; ++k) {
            const double x = p.priors[i].draw(random);
            if (!(x > p.low[i] && x < p.high[i])) continue;
            const double y = target_.coordinates().to_sampler(i, x);
            if (std::isfinite(y)) ys.push_back(y);
        }
        double mean = 0.0, sum = 0.0;
        for (double y : ys) mean += y / static_cast<double>(ys.size());
        for (double y : ys) sum += (y - mean) * (y - mean);
        const double variance = ys.size() > 10 ? sum / static_cast<double>(ys.size() - 1) : 0.0;
        if (variance > 0.0 && std::isfinite(variance)) return variance;
        const double span = p.high[i] - p.low[i];
        return std::isfinite(span) ? span * span / 100.0 : 1.0;
    }

    SamplerOutput prepared_output(std::size_t d) const {
        SamplerOutput out;
        out.chains = options_.chains;
        out.draws = options_.draws;
        out.dimension = d;
        out.points.assign(out.chains * out.draws * d, 0.0);
        out.log_posterior.assign(out.chains * out.draws, 0.0);
        out.log_likelihood.assign(out.chains * out.draws, 0.0);
        return out;
    }

    // The parameters of each chain's point, and their log posterior density
    // (of the parameters, whatever coordinates the chain moves in).
    static void record(const Rung& rung, std::size_t t, const SamplerCoordinates& coordinates, SamplerOutput& out) {
        const std::size_t d = out.dimension;
        for (std::size_t c = 0; c < out.chains; ++c) {
            const ChainPoint& p = rung.chains[c];
            const std::size_t row = c * out.draws + t;
            const std::vector<double> x = coordinates.to_parameters(p.x);
            std::copy(x.begin(), x.end(), out.points.begin() + static_cast<long>(row * d));
            out.log_posterior[row] = p.density.log_prior + p.density.log_likelihood;
            out.log_likelihood[row] = p.density.log_likelihood;
        }
    }

    void finish(const TemperedChains& chains, SamplerOutput& out) const {
        const double kept_steps = static_cast<double>(options_.draws * options_.thin);
        for (std::size_t c = 0; c < out.chains; ++c)
            out.acceptance.push_back(static_cast<double>(chains.rungs.front().accepted[c]) / kept_steps);
        for (std::size_t r = 0; r < chains.swaps_tried.size(); ++r)
            out.swap_acceptance.push_back(chains.swaps_tried[r] ? static_cast<double>(chains.swaps_taken[r]) /
                                                                      static_cast<double>(chains.swaps_tried[r])
                                                                : 0.0);
        out.simulations = target_.simulations();
        out.failures = target_.failures();
    }
};

}  // namespace calib
