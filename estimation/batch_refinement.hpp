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
#include <functional>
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
    // Past the last value: up to max_extra more values, the first step past
    // it, each later one growth times the step before, while the last
    // point's error stays at most stop_error and the bound is not reached.
    double step = 0.0;
    double growth = 1.0;
    double stop_error = std::numeric_limits<double>::infinity();
    std::size_t max_extra = 0;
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
    ChainWalk(const ProfileChain& chain, const Box& box, const RefineSettings& settings,
              const std::function<double(double)>& error_of)
        : chain_(&chain),
          box_(box),
          settings_(settings),
          error_of_(&error_of),
          values_(chain.values),
          warm_(chain.start),
          warm_value_(chain.start[chain.held]) {
        points_.reserve(chain.values.size());
        begin_point();
    }

    bool finished() const { return !stepper_; }
    const std::vector<std::vector<double>>& points() const { return stepper_->points(); }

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
    const std::function<double(double)>* error_of_;  // a point's error from its sum of squares
    std::vector<double> values_;                     // the chain's values and those it was extended by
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

    // One more value past the last while the profile has not risen far enough.
    bool extended() {
        const ProfileChain& c = *chain_;
        if (c.step == 0.0 || values_.size() >= c.values.size() + c.max_extra || points_.empty()) return false;
        const ProfilePoint& last = points_.back();
        if (!last.complete || !((*error_of_)(last.sse) <= c.stop_error)) return false;
        const double bound = c.step > 0.0 ? box_.upper[c.held] : box_.lower[c.held];
        if (value_ == bound) return false;
        const double step = c.step * std::pow(c.growth, static_cast<double>(values_.size() - c.values.size()));
        values_.push_back(c.step > 0.0 ? std::min(value_ + step, bound) : std::max(value_ + step, bound));
        return true;
    }

    // Steppers that finish without asking anything (no iterations left) are
    // recorded at once.
    void begin_point() {
        while (next_ < values_.size() || extended()) {
            const std::size_t h = chain_->held;
            value_ = std::min(std::max(values_[next_++], box_.lower[h]), box_.upper[h]);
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
// evaluate call per round holds the points of all unfinished chains, chain
// after chain. error_of gives a point's error (what stop_error bounds) from
// its sum of squared residuals.
inline std::vector<std::vector<ProfilePoint>> refine_chains(
    const ResidualBatch& evaluate, const Box& box, const std::vector<ProfileChain>& chains,
    const RefineSettings& settings, const std::function<double(double)>& error_of = [](double sse) { return sse; }) {
    std::vector<batch_refinement_detail::ChainWalk> walks;
    walks.reserve(chains.size());
    for (const ProfileChain& chain : chains) walks.emplace_back(chain, box, settings, error_of);
    advance_together(evaluate, walks);
    std::vector<std::vector<ProfilePoint>> out;
    out.reserve(walks.size());
    for (auto& walk : walks) out.push_back(walk.take_points());
    return out;
}

}  // namespace calib
