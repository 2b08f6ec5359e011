#pragma once
// Metropolis with two kernels, chosen at random for every chain and step:
// an independence proposal from a mixture fitted during tuning to the
// chains' points (MixtureProposal), and the adaptive gaussian random walk.
// The mixture lays local shapes along a curved or bounded posterior, so a
// chain jumps along its whole length in one step instead of creeping along
// it; the random walk keeps every chain moving where the mixture is poor.
// The chains of every rung advance in lockstep, one batch per step; after
// tuning both kernels stay fixed, so the kept draws are those of a plain
// Metropolis-Hastings chain (a fixed mixture of two kernels).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "estimation/adaptive_metropolis.hpp"
#include "estimation/mixture_proposal.hpp"
#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"
#include "estimation/tempered_chains.hpp"

namespace calib {

class MixtureMetropolis {
public:
    // Of the proposals, once a mixture is fitted (0.8 mixed better than 0.5
    // on a curved posterior; the walk's share keeps chains moving locally).
    static constexpr double independence_share = 0.8;
    static constexpr double local_share = 0.1;  // steps shaped like one component; the rest the global walk
    static constexpr std::size_t fitted_points = 4000;  // at most, per fit

    MixtureMetropolis(const std::vector<double>& proposal, std::size_t d, const TemperedChains& chains,
                      std::size_t tune, std::uint64_t seed)
        : walk_(proposal, d, chains, tune), tune_(tune), mixtures_(chains.rungs.size()),
          kept_(chains.rungs.size()), fitting_(seed ^ 0x6a09e667f3bcc908ULL) {
        // Every stride-th step is kept for the fits, so that long tuning
        // with many chains stores a bounded number of points.
        stride_ = std::max<std::size_t>(1, chains.chain_count() * tune / (4 * fitted_points));
    }

    template <class Target>
    void step(TemperedChains& chains, Target& target, SamplerRandom& random, std::size_t step_index, bool counting) {
        ProposalBatch batch;
        std::vector<double> correction;
        std::vector<bool> walked;
        for (std::size_t r = 0; r < chains.rungs.size(); ++r)
            for (std::size_t c = 0; c < chains.chain_count(); ++c) {
                const auto& x = chains.rungs[r].chains[c].x;
                const double u = random.uniform();
                const bool independent = u < independence_share && mixtures_[r].ready();
                const bool local = !independent && u < independence_share + local_share && mixtures_[r].ready();
                std::vector<double> y = independent ? mixtures_[r].draw(random)
                                        : local     ? mixtures_[r].local_step(x, random)
                                                    : walk_.propose(r, x, random);
                correction.push_back(independent ? mixtures_[r].log_density(x) - mixtures_[r].log_density(y)
                                     : local ? mixtures_[r].local_log_density(y, x) - mixtures_[r].local_log_density(x, y)
                                             : 0.0);
                walked.push_back(!independent && !local);
                batch.add(r, c, std::move(y));
            }
        const auto scored = target.densities(batch.points);
        chains.settle(batch, scored, random, counting, [&](std::size_t k) { return correction[k]; });
        if (step_index < tune_) adapt(chains, batch, walked, step_index);
    }

private:
    AdaptiveMetropolis walk_;
    std::size_t tune_, stride_ = 1;
    std::vector<MixtureProposal> mixtures_;            // per rung
    std::vector<std::vector<std::vector<double>>> kept_;  // per rung, points for the fits
    SamplerRandom fitting_;  // its own stream: the fits draw no number of the chains'

    // The random walk learns from its own proposals' acceptance; the
    // chains' points from the first fifth of tuning on are kept, and the
    // mixture is refitted to them after two, three, four and five fifths.
    void adapt(const TemperedChains& chains, const ProposalBatch& batch, const std::vector<bool>& walked,
               std::size_t t) {
        const std::size_t rungs = chains.rungs.size();
        std::vector<double> tried(rungs, 0.0), taken(rungs, 0.0), rates(rungs, walk_.target_acceptance());
        for (std::size_t k = 0; k < batch.slots.size(); ++k) {
            if (!walked[k]) continue;
            const auto [r, c] = batch.slots[k];
            tried[r] += 1.0;
            if (chains.rungs[r].chains[c].x == batch.points[k]) taken[r] += 1.0;
        }
        for (std::size_t r = 0; r < rungs; ++r)
            if (tried[r] > 0.0) rates[r] = taken[r] / tried[r];
        walk_.adapt(chains, rates, t);
        if (5 * t < tune_) return;
        if (t % stride_ == 0)
            for (std::size_t r = 0; r < rungs; ++r)
                for (const ChainPoint& p : chains.rungs[r].chains) kept_[r].push_back(p.x);
        for (std::size_t fifth = 2; fifth <= 5 && tune_ >= 50; ++fifth)
            if (t + 1 == fifth * tune_ / 5) refit();
    }

    // At most fitted_points of the kept points, evenly spread over tuning.
    // (A second fit weighted by the first one's importance weights, to
    // cover what the chains reached late, helped on a long arm and cost
    // 8 x on a banana: not kept.)
    void refit() {
        for (std::size_t r = 0; r < mixtures_.size(); ++r) {
            std::vector<std::vector<double>> points;
            const auto& all = kept_[r];
            const std::size_t step = std::max<std::size_t>(1, (all.size() + fitted_points - 1) / fitted_points);
            for (std::size_t p = all.size() % step; p < all.size(); p += step) points.push_back(all[p]);
            const std::vector<double> weights(points.size(), 1.0);
            mixtures_[r].fit(points, weights, fitting_);
        }
    }
};

}  // namespace calib
