#pragma once
#include <tuple>
#include <vector>

namespace meshwork::epi {

// (times, states): states holds all state values of times[0], then of times[1], ...
using ResultSeries = std::tuple<std::vector<double>, std::vector<double>>;

}  // namespace meshwork::epi
