#pragma once
// Batches of plain points (the estimated parameters, as doubles) run through
// an evaluation: their residuals and errors against its observed data, the
// profiles of refine_chains, and their simulated series at any time points.
// Residuals and errors come from the evaluation itself, so that every
// likelihood it offers is refined and scored in its own terms.
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console/config.hpp"
#include "data/observed_data.hpp"
#include "estimation/batch_refinement.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"
#include "search/levenberg_marquardt.hpp"

namespace calib {

// Parameters held at one value in every set: passed to the simulation, never estimated.
struct FixedParameters {
    std::vector<std::string> names;
    std::vector<double> values;
};

template <class Eval>
class EvaluationBatches {
public:
    using Points = std::vector<std::vector<double>>;

    // Loads the evaluation's observed data; std::invalid_argument when it
    // cannot, or when the names and the box do not match. An empty box
    // gives every value of a set its own range.
    EvaluationBatches(Eval& evaluation, std::vector<std::string> names, Box box, FixedParameters fixed,
                      std::function<void()> between_batches = {})
        : evaluation_(evaluation),
          names_(std::move(names)),
          box_(std::move(box)),
          fixed_(std::move(fixed)),
          between_(std::move(between_batches)) {
        const bool own_ranges = box_.lower.empty() && box_.upper.empty();
        if (!own_ranges && (box_.lower.size() != names_.size() || box_.upper.size() != names_.size()))
            throw std::invalid_argument("there must be one lower and one upper bound per name");
        if (fixed_.names.size() != fixed_.values.size())
            throw std::invalid_argument("there must be one value per fixed name");
        if (evaluation_.load_target_data(times_, values_) != ErrorCode::NoError || times_.empty())
            throw std::invalid_argument("the evaluation's observed data could not be loaded");
        series_count_ = values_.size() / times_.size();
    }

    const Box& box() const { return box_; }
    std::size_t series_count() const { return series_count_; }
    double first_time() const { return times_.front().value; }

    // The evaluation's residuals per point (their sum of squares is what its
    // likelihood refines); empty for a failed set.
    ResidualBatch residuals() {
        return [this](const Points& points) {
            const auto series = evaluate(points, times_, values_.size());
            Points out(points.size());
            for (std::size_t i = 0; i < points.size(); ++i)
                out[i] = evaluation_.compute_set_residuals(values_, series[i], set_of(points[i]));
            return out;
        };
    }

    // The evaluation's error (the objective it minimises) of a point whose
    // residuals have this sum of squares.
    double error_from_residuals(double sum_of_squares) const {
        return evaluation_.likelihood.error_from_residuals(sum_of_squares, values_);
    }

    // Point after point, time after time, series after series: the values at
    // times (ascending, none before the first observed time, from which
    // every run starts); NaN for a failed set.
    std::vector<double> simulate(const Points& points, const std::vector<double>& times) {
        for (std::size_t t = 0; t < times.size(); ++t)
            if (!(times[t] >= first_time()) || (t > 0 && !(times[t] >= times[t - 1])))
                throw std::invalid_argument("times must ascend from the first observed time (" +
                                            std::to_string(first_time()) + ") on");
        std::vector<EFloat64> targets;
        const bool prepend = times.empty() || times.front() > first_time();
        if (prepend) targets.emplace_back(first_time());
        for (double t : times) targets.emplace_back(t);
        const std::size_t k = series_count_, skip = prepend ? k : 0, wanted = times.size() * k;
        const auto series = evaluate(points, targets, targets.size() * k);
        std::vector<double> out(points.size() * wanted, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (series[i].size() != skip + wanted) continue;
            for (std::size_t v = 0; v < wanted; ++v) out[i * wanted + v] = series[i][skip + v].value;
        }
        return out;
    }

private:
    Eval& evaluation_;
    std::vector<std::string> names_;
    Box box_;
    FixedParameters fixed_;
    std::function<void()> between_;
    std::vector<EFloat64> times_, values_;
    std::size_t series_count_ = 0;

    EVarManager<EFloat64> set_of(const std::vector<double>& x) const {
        EVarManager<EFloat64> set;
        const bool own_ranges = box_.lower.empty();
        for (std::size_t j = 0; j < names_.size(); ++j)
            set.add(names_[j], EVar<EFloat64>(EFloat64(x[j]), EFloat64(own_ranges ? x[j] : box_.lower[j]),
                                              EFloat64(own_ranges ? x[j] : box_.upper[j])));
        for (std::size_t j = 0; j < fixed_.names.size(); ++j) {
            const EFloat64 v(fixed_.values[j]);
            set.add(fixed_.names[j], EVar<EFloat64>(v, v, v));
        }
        return set;
    }

    // The tailored series of every point at targets; value_count is what a
    // complete one holds. The evaluation's own count is restored afterwards.
    std::vector<std::vector<EFloat64>> evaluate(const Points& points, const std::vector<EFloat64>& targets,
                                                std::size_t value_count) {
        if (between_) between_();
        std::vector<EVarManager<EFloat64>> batch;
        batch.reserve(points.size());
        for (const auto& x : points) batch.push_back(set_of(x));
        struct Restore {
            Eval& e;
            int count;
            ~Restore() { e.target_value_count = count; }
        } restore{evaluation_, evaluation_.target_value_count};
        evaluation_.target_value_count = static_cast<int>(value_count);
        ErrorCode code = ErrorCode::NoError;  // failed sets show as incomplete series
        auto series = evaluation_.evaluate(batch, targets, code, "Profiling");
        series.resize(points.size());
        return series;
    }

};

}  // namespace calib
