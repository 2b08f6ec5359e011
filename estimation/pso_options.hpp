#pragma once
#include <stdexcept>
#include <string>

namespace calib {

// Common base of optimizer option records.
struct Options {};

struct PSOOptions : Options {
    int max_iterations = 200;
    int n_groups = 0;
    int n_particles = 0;
    double acceleration = 1.0;
    double inertia = 0.3;
    long long seed = -1;  // -1: the nondeterministic source


    void set_max_iterations(int value) { max_iterations = value; }
    void set_n_particles(int value) { n_particles = value; }
    void set_n_groups(int value) { n_groups = value; }

    // A seed makes a run repeatable: every draw then comes from generators
    // seeded by it.
    void set_seed(long long value) {
        if (value < 0) throw std::invalid_argument("The seed must be zero or positive, got " + std::to_string(value));
        seed = value;
    }
    long long get_seed() const { return seed; }

    std::string repr() const {
        return "PSOOptions{ max_iterations:" + std::to_string(max_iterations) +
               ",n_particles:" + std::to_string(n_particles) + ",n_pgroups:" + std::to_string(n_groups) + "}";
    }
};

// Called by the optimizer's constructor on its own copy of the options.
inline void validate(const PSOOptions& options) {
    if (options.n_particles <= 0 || options.n_groups <= 0 || options.max_iterations <= 0)
        throw std::invalid_argument("Number of Particles or Number of Groups or Max. Iterations is invalid");
}

}  // namespace calib
