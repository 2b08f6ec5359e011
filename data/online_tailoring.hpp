#pragma once
// The tailoring of a simulated series to the observed time points, done
// while the series is produced: the points arrive one by one and only the
// last two are kept. The rows come out bit for bit as tailor_series gives
// them for the whole series, whose alignment of the first times it follows
// for a series that starts at the first target time (the simulations of a
// batch do); whatever would make tailor_series print a message or fail
// makes finish() return false instead.
#include <cstddef>
#include <limits>
#include <vector>

#include "data/tailor_series.hpp"
#include "numbers/e_float64.hpp"

namespace calib {

class OnlineTailoring {
public:
    // targets: ascending by value (the caller checks); channels values per
    // point; t0 the first source time. With t0 equal to the first target's
    // value, that target becomes the point t0, as tailor_series makes it.
    void start(const std::vector<EFloat64>& targets, std::size_t channels, double t0) {
        targets_ = &targets;
        channels_ = channels;
        first_ = targets.front().value == t0 ? EFloat64(t0) : targets.front();
        rows_.assign(targets.size() * channels, EFloat64());
        next_ = 0;
        next_value_ = first_.value;
        failed_row_ = std::numeric_limits<std::size_t>::max();
        times_.assign(2, EFloat64());
        values_.assign(2 * channels, EFloat64());
    }

    // Whether the next point is still looked at (the sweep has rows left).
    bool sampling() const { return targets_ && next_ < targets_->size() && failed_row_ == npos; }

    // Whether a point at t after one at t_prev leaves every row as it is
    // (most points do): add need not be called for it.
    bool idle(double t_prev, double t) const { return t < next_value_ && t_prev <= t; }

    // A point of the series at time t, not the first, the point before it at
    // t_prev; values(i, which) gives channel i of the point (which: 0 the
    // earlier, 1 this one).
    template <class Values>
    void add(double t_prev, double t, Values&& values) {
        while (sampling()) {
            if (t < t_prev) {  // the interval tailor_series would refuse
                failed_row_ = next_;
                return;
            }
            const EFloat64& T = target(next_);
            if (!(t_prev <= T.value && T.value <= t)) return;
            interpolate(t_prev, t, T, next_, values);
            ++next_;
            next_value_ = next_ < targets_->size() ? targets_->at(next_).value : -inf;
        }
    }

    // After the last of points (at t_last, the one before at t_prev): fills
    // the last row as tailor_series does when there are as many points as
    // targets, and says whether the rows are tailor_series' own.
    template <class Values>
    bool finish(std::size_t points, double t_prev, double t_last, Values&& values) {
        const std::size_t n = targets_->size();
        if (points < 2 || (*targets_)[n - 1].value > t_last) return false;
        std::size_t needed = n;
        if (points == n) {
            interpolate(t_prev, t_last, (*targets_)[n - 1], n - 1, values);
            needed = n - 1;
        }
        return next_ >= needed && (failed_row_ == npos || failed_row_ >= needed);
    }

    std::vector<EFloat64>& rows() { return rows_; }
    const EFloat64& first_target() const { return first_; }

private:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    const std::vector<EFloat64>* targets_ = nullptr;
    std::size_t channels_ = 0;
    EFloat64 first_;
    std::vector<EFloat64> rows_;
    static constexpr double inf = std::numeric_limits<double>::infinity();

    std::size_t next_ = 0, failed_row_ = npos;
    double next_value_ = -inf;  // the value of the next row's target (-inf past the last row)
    std::vector<EFloat64> times_, values_;  // the interval being interpolated in

    const EFloat64& target(std::size_t j) const { return j == 0 ? first_ : (*targets_)[j]; }

    template <class Values>
    void interpolate(double t_prev, double t, const EFloat64& T, std::size_t row, Values& values) {
        times_[0] = EFloat64(t_prev);
        times_[1] = EFloat64(t);
        for (std::size_t c = 0; c < channels_; ++c) {
            values_[c] = EFloat64(values(c, 0));
            values_[channels_ + c] = EFloat64(values(c, 1));
        }
        tailor_detail::interpolate_row(times_, values_, T, 0, row, channels_, rows_);
    }
};

}  // namespace calib
