#pragma once
// The affine-invariant stretch move: the walkers of each rung are split into
// two halves, and each half moves along lines through walkers of the other
// half, which stays put meanwhile. A half-step of every rung is one batch.
#include <cmath>
#include <cstddef>
#include <vector>

#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"
#include "estimation/tempered_chains.hpp"

namespace calib {

class EnsembleSampler {
public:
    double stretch = 2.0;  // the scale a of the stretch factor's density g(z) ∝ 1/√z on [1/a, a]

    template <class Target>
    void step(TemperedChains& chains, Target& target, SamplerRandom& random, bool counting) {
        const std::size_t n = chains.chain_count(), half = n / 2;
        for (std::size_t moving = 0; moving < 2; ++moving) {
            const std::size_t first = moving == 0 ? 0 : half, last = moving == 0 ? half : n;
            const std::size_t others = moving == 0 ? half : 0, other_count = moving == 0 ? n - half : half;
            ProposalBatch batch;
            std::vector<double> log_stretch;
            for (std::size_t r = 0; r < chains.rungs.size(); ++r) {
                const Rung& rung = chains.rungs[r];
                for (std::size_t k = first; k < last; ++k) {
                    const auto& x = rung.chains[k].x;
                    const auto& y = rung.chains[others + random.index(other_count)].x;
                    const double z = stretch_factor(random);
                    std::vector<double> proposal(x.size());
                    for (std::size_t i = 0; i < x.size(); ++i) proposal[i] = y[i] + z * (x[i] - y[i]);
                    batch.add(r, k, std::move(proposal));
                    log_stretch.push_back((static_cast<double>(x.size()) - 1.0) * std::log(z));
                }
            }
            const auto scored = target.densities(batch.points);
            chains.settle(batch, scored, random, counting, [&](std::size_t k) { return log_stretch[k]; });
        }
    }

private:
    // z = ((a - 1) u + 1)² / a has the density ∝ 1/√z on [1/a, a].
    double stretch_factor(SamplerRandom& random) const {
        const double w = (stretch - 1.0) * random.uniform() + 1.0;
        return w * w / stretch;
    }
};

}  // namespace calib
