#pragma once
// Observed data held in memory beside the table reader's files, and the
// missing values such data may carry: a NaN value is a value not observed.
#include <cmath>
#include <cstddef>
#include <vector>

namespace calib {

// Time points and values, one row of values per time point: what the table
// reader would have produced from files with the same numbers.
template <class T>
struct ObservedData {
    std::vector<T> times;
    std::vector<T> values;
};

// NaN marks a value that was not observed; it stays in its slot so that the
// row layout matches the tailored series.
template <class T>
bool is_observed(const T& x) {
    return !std::isnan(x.value);
}

// m, the number of values actually observed (NaN entries left out): the
// count that statistics over the residuals need, e.g. their degrees of freedom.
template <class T>
std::size_t observed_count(const std::vector<T>& values) {
    std::size_t m = 0;
    for (const T& x : values) m += is_observed(x) ? 1 : 0;
    return m;
}

}  // namespace calib
