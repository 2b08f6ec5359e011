#pragma once
// Adaptive Metropolis: every chain proposes a gaussian step whose covariance
// is learned from the chains during tuning and scaled by 2.38²/d, with a
// further scale tuned towards a good acceptance rate. The chains of every
// rung advance in lockstep, one batch per step; after tuning the proposal
// stays fixed, so the kept draws are those of a plain Metropolis chain.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"
#include "estimation/tempered_chains.hpp"

namespace calib {

// The lower triangle L of a = L Lᵀ (row-major, d × d); false when a is not
// positive definite.
inline bool cholesky(const std::vector<double>& a, std::size_t d, std::vector<double>& l) {
    l.assign(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double s = a[i * d + j];
            for (std::size_t k = 0; k < j; ++k) s -= l[i * d + k] * l[j * d + k];
            if (i == j) {
                if (!(s > 0.0) || !std::isfinite(s)) return false;
                l[i * d + i] = std::sqrt(s);
            } else {
                l[i * d + j] = s / l[j * d + j];
            }
        }
    return true;
}

// Running mean and covariance of points (Welford).
class RunningCovariance {
public:
    explicit RunningCovariance(std::size_t d = 0) : d_(d), mean_(d, 0.0), scatter_(d * d, 0.0) {}

    void add(const std::vector<double>& x) {
        ++count_;
        std::vector<double> delta(d_);
        for (std::size_t i = 0; i < d_; ++i) {
            delta[i] = x[i] - mean_[i];
            mean_[i] += delta[i] / static_cast<double>(count_);
        }
        for (std::size_t i = 0; i < d_; ++i)
            for (std::size_t j = 0; j < d_; ++j) scatter_[i * d_ + j] += delta[i] * (x[j] - mean_[j]);
    }
    std::size_t count() const { return count_; }
    std::vector<double> covariance() const {
        std::vector<double> c(scatter_);
        for (double& v : c) v /= static_cast<double>(count_ > 1 ? count_ - 1 : 1);
        return c;
    }

private:
    std::size_t d_;
    std::size_t count_ = 0;
    std::vector<double> mean_, scatter_;
};

class AdaptiveMetropolis {
public:
    // proposal: the covariance the proposals start from (d × d, row-major),
    // the same for every rung and widened with its temperature.
    AdaptiveMetropolis(const std::vector<double>& proposal, std::size_t d, const TemperedChains& chains,
                       std::size_t tune)
        : d_(d), tune_(tune) {
        for (const Rung& rung : chains.rungs) {
            std::vector<double> widened(proposal);
            for (double& v : widened) v /= rung.beta;
            RungProposal p;
            p.stats = RunningCovariance(d);
            if (!cholesky(widened, d, p.factor))
                throw std::invalid_argument("adaptive: the starting proposal covariance is not positive definite");
            proposals_.push_back(std::move(p));
        }
    }

    template <class Target>
    void step(TemperedChains& chains, Target& target, SamplerRandom& random, std::size_t step_index, bool counting) {
        ProposalBatch batch;
        for (std::size_t r = 0; r < chains.rungs.size(); ++r)
            for (std::size_t c = 0; c < chains.chain_count(); ++c)
                batch.add(r, c, propose(r, chains.rungs[r].chains[c].x, random));
        const auto scored = target.densities(batch.points);
        const auto taken = chains.settle(batch, scored, random, counting, [](std::size_t) { return 0.0; });
        if (step_index < tune_) {
            std::vector<double> rates;
            for (std::size_t n : taken) rates.push_back(static_cast<double>(n) / static_cast<double>(chains.chain_count()));
            adapt(chains, rates, step_index);
        }
    }

    // Optimal acceptance rates of random-walk Metropolis by dimension.
    double target_acceptance() const {
        static const double rates[] = {0.44, 0.35, 0.30, 0.26};
        return d_ <= 4 ? rates[d_ - 1] : 0.234;
    }

    // A gaussian step from x with rung r's proposal.
    std::vector<double> propose(std::size_t r, const std::vector<double>& x, SamplerRandom& random) const {
        const RungProposal& p = proposals_[r];
        const double s = 2.38 / std::sqrt(static_cast<double>(d_)) * std::exp(0.5 * p.log_scale);
        std::vector<double> z(d_), y(x);
        for (double& v : z) v = random.normal();
        for (std::size_t i = 0; i < d_; ++i)
            for (std::size_t k = 0; k <= i; ++k) y[i] += s * p.factor[i * d_ + k] * z[k];
        return y;
    }

    // A Robbins-Monro step of the scale from this step's acceptance rate of
    // each rung, and the covariance of the chains' points so far, refactored
    // every 10 steps. The first half of tuning is forgotten once, at its
    // end, so that the learned shape is the posterior's, not the way from
    // the starting points.
    void adapt(const TemperedChains& chains, const std::vector<double>& rates, std::size_t t) {
        for (std::size_t r = 0; r < chains.rungs.size(); ++r) {
            RungProposal& p = proposals_[r];
            p.log_scale += 3.0 * (rates[r] - target_acceptance()) / std::pow(static_cast<double>(t) + 1.0, 0.6);
            if (t == tune_ / 2 && tune_ >= 200) p.stats = RunningCovariance(d_);
            for (const ChainPoint& c : chains.rungs[r].chains) p.stats.add(c.x);
            if (t % 10 == 9 && p.stats.count() >= 10 * d_) refactor(p);
        }
    }

private:
    struct RungProposal {
        std::vector<double> factor;  // Cholesky factor of the learned covariance
        double log_scale = 0.0;      // log of the extra variance factor
        RunningCovariance stats;
    };

    std::size_t d_;
    std::size_t tune_;
    std::vector<RungProposal> proposals_;


    // The learned covariance with a small ridge, so that a direction that
    // never moved keeps a proposal; the old factor stays when it fails.
    void refactor(RungProposal& p) const {
        std::vector<double> c = p.stats.covariance();
        for (std::size_t i = 0; i < d_; ++i) c[i * d_ + i] += 1e-10 * std::max(c[i * d_ + i], 1e-300);
        std::vector<double> l;
        if (cholesky(c, d_, l)) p.factor = std::move(l);
    }
};

}  // namespace calib
