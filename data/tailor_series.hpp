#pragma once
// Resampling of a simulated series at the observed time points by linear
// interpolation in interval arithmetic, so that it has the layout of the
// observed values.
#include <cstddef>
#include <iostream>
#include <ostream>
#include <sstream>
#include <vector>

#include "console/console_sink.hpp"
#include "numbers/e_float64.hpp"

namespace calib {

namespace tailor_detail {

// Row j of out from the source interval [S[i], S[i+1]] at time t.
inline void interpolate_row(const std::vector<EFloat64>& source_times, const std::vector<EFloat64>& source_values,
                            const EFloat64& t, std::size_t i, std::size_t j, std::size_t dim,
                            std::vector<EFloat64>& out) {
    const EFloat64 w = (t - source_times[i]) / ((-source_times[i]) + source_times[i + 1]);
    const EFloat64 one_minus_w = EFloat64(1.0) - w;
    for (std::size_t c = 0; c < dim; ++c)
        out[j * dim + c] = one_minus_w * source_values[i * dim + c] + w * source_values[(i + 1) * dim + c];
}

inline bool ascending_values(const std::vector<EFloat64>& times) {
    for (std::size_t j = 1; j < times.size(); ++j)
        if (times[j].value < times[j - 1].value) return false;
    return true;
}

// The interpolation proper; input sizes are checked by the caller.
inline bool interpolate(std::vector<EFloat64>& source_times, const std::vector<EFloat64>& source_values,
                        std::vector<EFloat64>& target_times, std::size_t dim, std::vector<EFloat64>& out,
                        std::ostream& err, std::ostream& log) {
    auto& S = source_times;
    auto& T = target_times;
    const std::size_t nS = S.size(), nT = T.size();
    std::size_t rows = nT;
    if (nT == nS) {  // the last row from the last two source points, unlocated
        interpolate_row(S, source_values, T[nT - 1], nS - 2, nT - 1, dim, out);
        rows = nT - 1;
    }
    if (S[0].value > T[0].value) S[0] = T[0];
    else T[0] = S[0];
    if (T[nT - 1].value > S[nS - 1].value) {
        err << "Error: The target vector's last time value is higher than the source vectors last time value. "
                     "This error is often caused by Meshwork not finishing the computation. Check the most recent "
                     "console_output.log in the respective evaluation folders.";
        return false;
    }
    // One forward sweep; both time vectors are sorted.
    for (std::size_t i = 0, j = 0; dim > 0 && j < rows;) {
        if (i + 1 >= nS) return false;  // no interval left: unordered or NaN times
        if (S[i + 1] < S[i]) {
            log << "Error: The sourcetimes vector is not monotonically increasing.\n";
            return false;
        }
        if (S[i].value <= T[j].value && T[j].value <= S[i + 1].value) {
            interpolate_row(S, source_values, T[j], i, j, dim, out);
            ++j;
        } else {
            ++i;
        }
    }
    return true;
}

}  // namespace tailor_detail

// Fills out (empty on entry) with the simulated series (source_times,
// source_values, time-major) sampled at target_times. The first source time or
// the first target time is aligned with the other. Returns false when the
// series cannot be fitted or does not come out with target_value_count
// values; out then holds the rows interpolated so far and zeros elsewhere.
// Messages go to err and log.
inline bool tailor_series(std::vector<EFloat64>& source_times, const std::vector<EFloat64>& source_values,
                          std::vector<EFloat64>& target_times, int target_value_count, std::vector<EFloat64>& out,
                          std::ostream& err, std::ostream& log) {
    const std::size_t nS = source_times.size(), nV = source_values.size(), nT = target_times.size();
    if (nS > 0 && nV % nS != 0)
        err << "The number of timepoints does not match the the data output. Check if each data entry in your "
                     "simulation has one corresponding time value\n";
    const std::size_t dim = nS == 0 ? 0 : nV / nS;
    out.assign(nT * dim, EFloat64());
    // Fewer than two source points, no values, no or unordered target times:
    // there is nothing to interpolate between, and the sweep would run past
    // an end.
    const bool fittable = nS >= 2 && nV > 0 && nT > 0 && tailor_detail::ascending_values(target_times);
    const bool interpolated =
        fittable && tailor_detail::interpolate(source_times, source_values, target_times, dim, out, err, log);
    if (target_value_count < 0 || out.size() != static_cast<std::size_t>(target_value_count)) {
        err << "The dimension of the output of the target function is different than the dimension of the "
                     "experimental data\n";
        return false;
    }
    return interpolated;
}

// The same, with its messages on the estimation's console.
inline bool tailor_series(std::vector<EFloat64>& source_times, const std::vector<EFloat64>& source_values,
                          std::vector<EFloat64>& target_times, int target_value_count, std::vector<EFloat64>& out) {
    std::ostringstream err, log;
    const bool ok = tailor_series(source_times, source_values, target_times, target_value_count, out, err, log);
    if (!log.str().empty()) console_write(ConsoleStream::Out, log.str());
    if (!err.str().empty()) console_write(ConsoleStream::Err, err.str());
    return ok;
}

// The evaluation's working copy of the target times and its value count.
template <class Eval>
bool tailor_series(std::vector<EFloat64>& source_times, const std::vector<EFloat64>& source_values,
                   Eval& evaluation, std::vector<EFloat64>& out) {
    return tailor_series(source_times, source_values, evaluation.target_times, evaluation.target_value_count, out);
}

}  // namespace calib
