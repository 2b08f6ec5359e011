#pragma once
// Ensemble slice sampling with differential directions: the walkers of each
// rung are split into two halves; each walker of the moving half takes a
// one-dimensional slice-sampling step along the difference of two walkers of
// the other half, scaled by a width learned during tuning. The directions
// follow the ensemble's shape, so correlated and curved posteriors are
// crossed without a proposal scale to tune, and a step never stays put.
//
// Each round of stepping out (both ends of every walker's interval that are
// still inside the slice) and each round of shrinking (one point for every
// walker not yet moved) scores all walkers of all rungs in one batch.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"
#include "estimation/tempered_chains.hpp"

namespace calib {

class EnsembleSliceSampler {
public:
    // Steps out at most this many widths in all (split at random between
    // the two ends, which keeps the step exact); shrinks at most this often.
    static constexpr std::size_t max_widths = 64;
    static constexpr std::size_t max_shrinks = 100;

    EnsembleSliceSampler(std::size_t rungs, std::size_t tune) : widths_(rungs, 1.0), tune_(tune) {}

    template <class Target>
    void step(TemperedChains& chains, Target& target, SamplerRandom& random, std::size_t step_index, bool counting) {
        std::vector<std::size_t> expansions(chains.rungs.size(), 0), contractions(chains.rungs.size(), 0);
        const std::size_t n = chains.chain_count(), half = n / 2;
        for (std::size_t moving = 0; moving < 2; ++moving) {
            const std::size_t first = moving == 0 ? 0 : half, last = moving == 0 ? half : n;
            const std::size_t others = moving == 0 ? half : 0, other_count = moving == 0 ? n - half : half;
            std::vector<Walk> walks;
            for (std::size_t r = 0; r < chains.rungs.size(); ++r)
                for (std::size_t k = first; k < last; ++k)
                    walks.push_back(begin(chains.rungs[r], r, k, others, other_count, random));
            step_out(walks, chains, target, expansions);
            shrink(walks, chains, target, random, counting, contractions);
        }
        if (step_index < tune_) adapt(expansions, contractions);
    }

private:
    // One walker's slice step along x + t · direction: the slice's level,
    // the interval [left, right] in t, and how far each end may still step.
    struct Walk {
        std::size_t rung, chain;
        std::vector<double> direction;
        double level, left, right;
        std::size_t left_budget, right_budget;
        bool left_open = true, right_open = true, done = false;
    };

    std::vector<double> widths_;  // per rung, the direction's scale
    std::size_t tune_;

    static double log_target(const Rung& rung, const Density& d) {
        return d.finite() ? rung.log_target(d) : -std::numeric_limits<double>::infinity();
    }

    static std::vector<double> along(const std::vector<double>& x, const std::vector<double>& direction, double t) {
        std::vector<double> y(x);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] += t * direction[i];
        return y;
    }

    Walk begin(const Rung& rung, std::size_t r, std::size_t k, std::size_t others, std::size_t other_count,
               SamplerRandom& random) const {
        const std::size_t a = random.index(other_count);
        std::size_t b = random.index(other_count - 1);
        if (b >= a) ++b;  // two different walkers
        const auto &xa = rung.chains[others + a].x, &xb = rung.chains[others + b].x;
        Walk w;
        w.rung = r;
        w.chain = k;
        w.direction.resize(xa.size());
        for (std::size_t i = 0; i < xa.size(); ++i) w.direction[i] = widths_[r] * (xa[i] - xb[i]);
        w.level = log_target(rung, rung.chains[k].density) + std::log(random.open_uniform());
        w.left = -random.uniform();
        w.right = w.left + 1.0;
        w.left_budget = static_cast<std::size_t>(static_cast<double>(max_widths) * random.uniform());
        w.right_budget = max_widths - 1 - w.left_budget;
        return w;
    }

    // Widens every interval by whole widths until both ends lie outside the
    // slice (or their budget is spent), each round one batch of the open ends.
    template <class Target>
    static void step_out(std::vector<Walk>& walks, const TemperedChains& chains, Target& target,
                         std::vector<std::size_t>& expansions) {
        for (;;) {
            std::vector<std::vector<double>> points;
            std::vector<std::pair<std::size_t, bool>> ends;  // walk, left end
            for (std::size_t w = 0; w < walks.size(); ++w) {
                const Walk& walk = walks[w];
                const auto& x = chains.rungs[walk.rung].chains[walk.chain].x;
                if (walk.left_open) {
                    points.push_back(along(x, walk.direction, walk.left));
                    ends.emplace_back(w, true);
                }
                if (walk.right_open) {
                    points.push_back(along(x, walk.direction, walk.right));
                    ends.emplace_back(w, false);
                }
            }
            if (points.empty()) return;
            const auto scored = target.densities(points);
            for (std::size_t e = 0; e < ends.size(); ++e) {
                Walk& walk = walks[ends[e].first];
                const bool inside = log_target(chains.rungs[walk.rung], scored[e]) > walk.level;
                std::size_t& budget = ends[e].second ? walk.left_budget : walk.right_budget;
                bool& open = ends[e].second ? walk.left_open : walk.right_open;
                if (!inside || budget == 0) {
                    open = false;
                    continue;
                }
                --budget;
                (ends[e].second ? walk.left : walk.right) += ends[e].second ? -1.0 : 1.0;
                ++expansions[walk.rung];
            }
        }
    }

    // Draws a point of every interval; one inside the slice is the walker's
    // next point, one outside cuts the interval back to it. Each round is one
    // batch of the walkers not yet moved.
    template <class Target>
    static void shrink(std::vector<Walk>& walks, TemperedChains& chains, Target& target, SamplerRandom& random,
                       bool counting, std::vector<std::size_t>& contractions) {
        for (std::size_t round = 0; round < max_shrinks; ++round) {
            std::vector<std::vector<double>> points;
            std::vector<std::size_t> open;
            std::vector<double> ts;
            for (std::size_t w = 0; w < walks.size(); ++w) {
                if (walks[w].done) continue;
                const Walk& walk = walks[w];
                const double t = walk.left + (walk.right - walk.left) * random.uniform();
                points.push_back(along(chains.rungs[walk.rung].chains[walk.chain].x, walk.direction, t));
                open.push_back(w);
                ts.push_back(t);
            }
            if (points.empty()) return;
            const auto scored = target.densities(points);
            for (std::size_t s = 0; s < open.size(); ++s) {
                Walk& walk = walks[open[s]];
                Rung& rung = chains.rungs[walk.rung];
                if (log_target(rung, scored[s]) > walk.level) {
                    rung.chains[walk.chain] = ChainPoint{std::move(points[s]), scored[s]};
                    if (counting) ++rung.accepted[walk.chain];
                    walk.done = true;
                    continue;
                }
                (ts[s] < 0.0 ? walk.left : walk.right) = ts[s];
                ++contractions[walk.rung];
            }
        }
        // An interval shrunk this often has collapsed onto the walker's point
        // (a slice of zero width in this direction): the walker stays.
    }

    // Towards as many expansions as contractions: too narrow a width steps
    // out often, too wide a one shrinks often.
    void adapt(const std::vector<std::size_t>& expansions, const std::vector<std::size_t>& contractions) {
        for (std::size_t r = 0; r < widths_.size(); ++r) {
            const double e = static_cast<double>(std::max<std::size_t>(expansions[r], 1));
            widths_[r] *= 2.0 * e / (e + static_cast<double>(contractions[r]));
        }
    }
};

}  // namespace calib
