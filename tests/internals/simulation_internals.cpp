// Test-only estimations against a real evaluation with pinned draws: the
// device plays a fixed sequence from a seed, so a test draws the same swarm
// on every run whatever the threads do.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "estimation/epidemics_evaluation.hpp"
#include "search/particle_swarm_optimizer.hpp"

namespace py = pybind11;
using calib::EFloat64;
using Evaluation = calib::EpidemicsEvaluation<EFloat64, calib::ConfigComputation::Local, calib::ConfigOutput::Direct>;
using Manager = calib::EVarManager<EFloat64>;

namespace {

// The state is a static shared by all instances, so the seed can be set from outside before the
// optimizer uses the device type.
struct SeededDevice {
    static std::uint32_t& state() {
        static std::uint32_t s = 1u;
        return s;
    }
    std::uint32_t operator()() {
        // The product wraps modulo 2^32. From state 1 the first word is 1664525 + 1013904223 =
        // 1015568748.
        state() = state() * 1664525u + 1013904223u;
        return state();
    }
};

struct SeededSources {
    using Device = SeededDevice;
    using Twister = std::mt19937;
    using ShuffleEngine = std::minstd_rand0;
};

std::tuple<calib::ErrorCode, Manager> estimate_pinned(Evaluation& evaluation, int particles, int groups,
                                                      int iterations, const std::vector<std::string>& names,
                                                      const std::vector<EFloat64>& bounds, std::uint32_t seed) {
    // Must come before the optimizer exists, so that no draw uses the state left by an earlier
    // call. The state is shared by the whole process, so estimations have to take turns.
    SeededDevice::state() = seed;
    calib::PSOOptions options;
    options.set_n_particles(particles);
    options.set_n_groups(groups);
    options.set_max_iterations(iterations);
    calib::ParticleSwarmOptimizer<Evaluation, SeededSources> optimizer(options, evaluation);
    // The check is optional, and an empty one is skipped. It sees the names before the run starts.
    if (evaluation.parameter_check) evaluation.parameter_check(names);
    Manager result;
    const calib::ErrorCode code = optimizer.run(result, names, bounds);
    // The result is returned whatever the code says, so callers must look at the code first.
    return {code, result};
}

}  // namespace

void register_simulation_internals(py::module_& m) {
    m.def("estimate_pinned", &estimate_pinned, py::arg("evaluation"), py::arg("particles"), py::arg("groups"),
          py::arg("iterations"), py::arg("names"), py::arg("bounds"), py::arg("seed"),
          py::call_guard<py::gil_scoped_release>(),
          "(code, result) of an estimation whose draws follow the seed, the interpreter lock released");
}
