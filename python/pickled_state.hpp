#pragma once
// The part of reading a pickled state that needs no interpreter: doubles
// from their little-endian IEEE 754 bytes, and the regional model rebuilt
// from its decoded fields with every size checked against the others. The
// pickle methods and the fuzzing target of the state reader share it.
// std::invalid_argument (ValueError in Python) names the faulty field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/travel_links.hpp"

namespace pickled_state {

inline std::vector<double> doubles_from_bytes(const char* data, std::size_t length, const std::string& where) {
    if (length % 8 != 0) throw std::invalid_argument(where + " is not a whole number of doubles");
    std::vector<double> values(length / 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        for (std::size_t b = 0; b < 8; ++b)
            bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[8 * i + b])) << (8 * b);
        std::memcpy(&values[i], &bits, 8);
    }
    return values;
}

[[noreturn]] inline void inconsistent(const char* type, const std::string& why) {
    throw std::invalid_argument(std::string(type) + ": the pickled state disagrees with itself: " + why);
}

// The regional model's fields as pickled: the 13 lists in the order of
// lists(), the three step settings, and the cumulated series. Travel given
// as links adds its triplet as lists 13-15 (rows, columns, rates) and leaves
// the dense list empty.
struct RegionalState {
    int region_count = 0;
    int state_size = 0;
    std::vector<std::vector<double>> lists;
    std::vector<double> steps;
    std::vector<std::vector<double>> cumulated_infected;
    std::vector<std::vector<double>> cumulated_exposed;
};

template <class Model>
void require_consistent(const Model& s) {
    const auto n = static_cast<std::size_t>(s.region_count);
    const auto size = [](std::size_t got, std::size_t wanted, const char* field, const std::string& rule) {
        if (got != wanted)
            inconsistent("SEIRD_CK", std::string(field) + " holds " + std::to_string(got) + " values, " + rule);
    };
    if (static_cast<long long>(s.state_size) != 7LL * s.region_count)
        inconsistent("SEIRD_CK", "state_size is " + std::to_string(s.state_size) + " but region_count " +
                                     std::to_string(s.region_count) + " needs 7 * region_count");
    const std::string per_region = "one per region expected (region_count " + std::to_string(n) + ")";
    size(s.running_infected.size(), n, "running_infected", per_region);
    size(s.running_exposed.size(), n, "running_exposed", per_region);
    const std::size_t series = s.cumulated_exposed.size();
    if (n == 0 ? series != 0 : series % n != 0)
        inconsistent("SEIRD_CK", "cumulated_exposed holds " + std::to_string(series) +
                                     " series, not a whole number of runs of region_count " + std::to_string(n));
    if (s.cumulated_infected.size() != series)
        inconsistent("SEIRD_CK", "cumulated_infected holds " + std::to_string(s.cumulated_infected.size()) +
                                     " series, cumulated_exposed " + std::to_string(series));
    for (std::size_t k = 0; k < series; ++k)
        if (s.cumulated_infected[k].size() != s.cumulated_exposed[k].size())
            inconsistent("SEIRD_CK", "cumulated_infected[" + std::to_string(k) + "] and cumulated_exposed[" +
                                         std::to_string(k) + "] differ in length");
}

// Links through the same checks as a triplet from Python: a damaged state
// is a ValueError naming the entry.
inline meshwork::epi::TravelLinks links(int regions, const std::vector<double>& rows,
                                        const std::vector<double>& columns, const std::vector<double>& rates) {
    const auto indices = [](const std::vector<double>& values, const char* field) {
        std::vector<long long> out;
        for (double x : values) {
            if (!(x >= -9.0e15 && x <= 9.0e15) || x != static_cast<double>(static_cast<long long>(x)))
                inconsistent("SEIRD_CK", std::string("the travel links' ") + field + " are not whole numbers");
            out.push_back(static_cast<long long>(x));
        }
        return out;
    };
    return meshwork::epi::TravelLinks::from_triplet(static_cast<std::size_t>(regions), indices(rows, "rows"),
                                                    indices(columns, "columns"), rates);
}

// Fields are written directly: the constructor's own checks would refuse
// states that are legal to hold (lists short for a run are reported by the run).
template <class Model>
Model regional_model(RegionalState state) {
    if (state.lists.size() != 13 && state.lists.size() != 16)
        throw std::invalid_argument("SEIRD_CK: not a pickled state of this class (item 2)");
    if (state.steps.size() != 3)
        throw std::invalid_argument("SEIRD_CK: not a pickled state of this class (item 3 holds " +
                                    std::to_string(state.steps.size()) + " numbers instead of 3)");
    if (state.region_count < 0)
        inconsistent("SEIRD_CK", "region_count is " + std::to_string(state.region_count) + ", below 0");
    auto& v = state.lists;
    Model s = v.size() == 13 ? Model(state.region_count, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                     v[10])
                             : Model(state.region_count, v[0], v[1], v[2], v[3], v[4], v[5],
                                     links(state.region_count, v[13], v[14], v[15]), v[7], v[8], v[9], v[10]);
    s.state_size = state.state_size;
    s.running_infected = std::move(v[11]);
    s.running_exposed = std::move(v[12]);
    s.minimum_stepsize = state.steps[0];
    s.linear_implicit_maximum_stepsize = state.steps[1];
    s.linear_implicit_tol = state.steps[2];
    s.cumulated_infected = std::move(state.cumulated_infected);
    s.cumulated_exposed = std::move(state.cumulated_exposed);
    require_consistent(s);
    return s;
}

}  // namespace pickled_state
