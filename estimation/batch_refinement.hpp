#pragma once
// Many bounded refinements advancing in lockstep, so that every batch of
// simulations holds the points of all of them: the profile likelihood of
// every parameter at once. A chain holds one coordinate at a sequence of
// values; each of its points is refined in the other coordinates, warm-
// started on the line through the answers of the two points before. The batches depend only on
// the chains, never on the threads that simulate them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "search/levenberg_marquardt.hpp"

namespace calib {

struct ProfileChain {
    std::size_t held = 0;        // the coordinate held at each value
    std::vector<double> start;   // the warm start of the first point
    std::vector<double> values;  // the held coordinate's values, in the order they are walked
};

struct ProfilePoint {
    std::vector<double> x;  // the refined point, x[held] = the value
    double sse = std::numeric_limits<double>::infinity();
    int iterations = 0;
    bool complete = false;   // its residuals could be evaluated
    bool converged = false;  // ended on a criterion of step or error, not on the cap
};

namespace batch_refinement_detail {

// The walk of one chain: a stepper for its current point.
class ChainWalk {
public:
    ChainWalk(const ProfileChain& chain, const Box& box, const RefineSettings& settings)
        : chain_(&chain), box_(box), settings_(settings), warm_(chain.start), warm_value_(chain.start[chain.held]) {
        points_.reserve(chain.values.size());
        begin_point();
    }

    bool finished() const { return next_ >= chain_->values.size() && !stepper_; }
    const std::vector<std::vector<double>>& requests() const { return stepper_->points(); }

    // Hands the stepper its results; a finished point is kept and the next begun.
    void receive(const std::vector<std::vector<double>>& results) {
        stepper_->receive(results);
        if (!stepper_->finished()) return;
        const Refinement& r = stepper_->result();
        // The next point is much like this one: its damping goes on from here.
        settings_.damping = std::min(std::max(stepper_->damping(), 1e-12), 1e-3);
        const bool complete = r.at.complete && std::isfinite(r.at.sse);
        ProfilePoint point{r.at.x, r.at.sse, r.iterations, complete, complete && r.converged};
        if (point.complete) previous_ = std::exchange(warm_, point.x), previous_value_ = std::exchange(warm_value_, value_);
        points_.push_back(std::move(point));
        stepper_.reset();
        begin_point();
    }

    std::vector<ProfilePoint> take_points() { return std::move(points_); }

private:
    const ProfileChain* chain_;
    const Box& box_;
    RefineSettings settings_;
    // The last two answers (a failed point moves neither) and their held values.
    std::vector<double> warm_, previous_;
    double warm_value_ = 0.0, previous_value_ = 0.0, value_ = 0.0;
    std::size_t next_ = 0;
    std::unique_ptr<LeastSquaresStepper> stepper_;
    std::vector<ProfilePoint> points_;

    // The start of the point at value: the line through the last two answers
    // (the path of a profile is smooth), or the last answer alone.
    std::vector<double> predicted(double value) const {
        std::vector<double> x = warm_;
        if (previous_.empty() || warm_value_ == previous_value_) return x;
        const double w = (value - warm_value_) / (warm_value_ - previous_value_);
        for (std::size_t j = 0; j < x.size(); ++j) x[j] += w * (warm_[j] - previous_[j]);
        return x;
    }

    // Steppers that finish without asking anything (no iterations left) are
    // recorded at once.
    void begin_point() {
        while (next_ < chain_->values.size()) {
            const std::size_t h = chain_->held;
            value_ = std::min(std::max(chain_->values[next_++], box_.lower[h]), box_.upper[h]);
            Box held = box_;
            held.lower[h] = held.upper[h] = value_;
            std::vector<double> x = predicted(value_);
            for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::min(std::max(x[j], held.lower[j]), held.upper[j]);
            stepper_ = std::make_unique<LeastSquaresStepper>(std::move(held), x, settings_);
            if (!stepper_->finished()) return;
            points_.push_back(ProfilePoint{x, std::numeric_limits<double>::infinity(), 0, false, false});
            stepper_.reset();
        }
    }
};

}  // namespace batch_refinement_detail

// Every point of every chain, chain by chain in the order of its values. One
// evaluate call per round holds the requests of all unfinished chains, chain
// after chain.
inline std::vector<std::vector<ProfilePoint>> refine_chains(const ResidualBatch& evaluate, const Box& box,
                                                            const std::vector<ProfileChain>& chains,
                                                            const RefineSettings& settings) {
    std::vector<batch_refinement_detail::ChainWalk> walks;
    walks.reserve(chains.size());
    for (const ProfileChain& chain : chains) walks.emplace_back(chain, box, settings);
    for (;;) {
        std::vector<std::vector<double>> batch;
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // per walk: first request, count
        for (auto& walk : walks) {
            if (walk.finished()) {
                spans.emplace_back(batch.size(), 0);
                continue;
            }
            const auto& requests = walk.requests();
            spans.emplace_back(batch.size(), requests.size());
            batch.insert(batch.end(), requests.begin(), requests.end());
        }
        if (batch.empty()) break;
        std::vector<std::vector<double>> results = evaluate(batch);
        results.resize(batch.size());  // a short answer counts as failed points
        for (std::size_t w = 0; w < walks.size(); ++w) {
            if (spans[w].second == 0) continue;
            const auto first = results.begin() + static_cast<long>(spans[w].first);
            walks[w].receive(std::vector<std::vector<double>>(
                std::make_move_iterator(first), std::make_move_iterator(first + static_cast<long>(spans[w].second))));
        }
    }
    std::vector<std::vector<ProfilePoint>> out;
    out.reserve(walks.size());
    for (auto& walk : walks) out.push_back(walk.take_points());
    return out;
}

}  // namespace calib
