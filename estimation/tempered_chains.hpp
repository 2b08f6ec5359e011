#pragma once
// The chains of a sampler, one rung per temperature (one rung without
// tempering): each rung holds its chains' points and densities, and
// neighbouring rungs swap points. Only the rung at temperature 1 is kept.
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"

namespace calib {

struct ChainPoint {
    std::vector<double> x;
    Density density;
};

struct Rung {
    double beta = 1.0;  // 1 / temperature
    std::vector<ChainPoint> chains;
    std::vector<std::size_t> accepted;  // per chain, counted after tuning

    double log_target(const Density& d) const { return d.tempered(beta); }
};

// Metropolis-Hastings: take the proposal with probability
// min(1, exp(log_ratio)); an impossible proposal is never taken.
inline bool accept(double log_ratio, SamplerRandom& random) {
    if (std::isnan(log_ratio)) return false;
    if (log_ratio >= 0.0) return true;
    return std::log(random.open_uniform()) < log_ratio;
}

// Proposals of every rung scored in one batch: the rung r and chain c of
// each proposal, then its point.
struct ProposalBatch {
    std::vector<std::pair<std::size_t, std::size_t>> slots;
    std::vector<std::vector<double>> points;

    void add(std::size_t rung, std::size_t chain, std::vector<double> x) {
        slots.emplace_back(rung, chain);
        points.push_back(std::move(x));
    }
};

class TemperedChains {
public:
    std::vector<Rung> rungs;
    std::vector<std::size_t> swaps_tried, swaps_taken;  // per neighbouring pair

    TemperedChains(const std::vector<double>& temperatures, std::size_t chains) {
        rungs.resize(temperatures.size());
        for (std::size_t r = 0; r < rungs.size(); ++r) {
            rungs[r].beta = 1.0 / temperatures[r];
            rungs[r].chains.resize(chains);
            rungs[r].accepted.assign(chains, 0);
        }
        const std::size_t pairs = rungs.empty() ? 0 : rungs.size() - 1;
        swaps_tried.assign(pairs, 0);
        swaps_taken.assign(pairs, 0);
    }

    std::size_t chain_count() const { return rungs.front().chains.size(); }

    // Even pairs on even steps, odd pairs on odd ones, every chain index of
    // a pair at once: the swap of chains c between rungs r and r + 1 is
    // taken with min(1, exp((β_r - β_r+1)(ℓ_r+1 - ℓ_r))).
    void swap_neighbours(std::size_t step, SamplerRandom& random) {
        for (std::size_t r = step % 2; r + 1 < rungs.size(); r += 2) {
            Rung &cold = rungs[r], &hot = rungs[r + 1];
            for (std::size_t c = 0; c < cold.chains.size(); ++c) {
                ChainPoint &a = cold.chains[c], &b = hot.chains[c];
                const double log_ratio =
                    (cold.beta - hot.beta) * (b.density.log_likelihood - a.density.log_likelihood);
                ++swaps_tried[r];
                if (accept(log_ratio, random)) {
                    std::swap(a, b);
                    ++swaps_taken[r];
                }
            }
        }
    }

    // Takes each scored proposal that passes its acceptance ratio, the
    // ratio's correction term (log_correction, per proposal) included;
    // returns how many each rung took.
    template <class Correction>
    std::vector<std::size_t> settle(const ProposalBatch& batch, const std::vector<Density>& scored,
                                    SamplerRandom& random, bool counting, Correction log_correction) {
        std::vector<std::size_t> taken(rungs.size(), 0);
        for (std::size_t k = 0; k < batch.slots.size(); ++k) {
            const auto [r, c] = batch.slots[k];
            Rung& rung = rungs[r];
            ChainPoint& current = rung.chains[c];
            const double log_ratio =
                rung.log_target(scored[k]) - rung.log_target(current.density) + log_correction(k);
            if (!scored[k].finite() || !accept(log_ratio, random)) continue;
            current.x = batch.points[k];
            current.density = scored[k];
            ++taken[r];
            if (counting) ++rung.accepted[c];
        }
        return taken;
    }
};

}  // namespace calib
