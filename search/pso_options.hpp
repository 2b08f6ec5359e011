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
    long long seed = -1;            // -1: the nondeterministic source
    bool refine = false;            // least-squares refinement of the swarm's best
    int verbosity = 2;              // 2 the full report, 1 a progress line per iteration, 0 errors only
    int stop_after_stagnation = 0;  // 0: always max_iterations
    int restarts = 1;               // refinements to the end from the best distinct screened starts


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

    void set_refine(bool value) { refine = value; }

    void set_verbosity(int value) {
        if (value < 0 || value > 2)
            throw std::invalid_argument("The verbosity must be 0, 1 or 2, got " + std::to_string(value));
        verbosity = value;
    }

    // Ends the iterations once the best error has improved by less than a
    // relative 1e-9 over this many iterations in a row.
    void set_stop_after_stagnation(int iterations) {
        if (iterations < 0)
            throw std::invalid_argument("The stagnation count must be zero or positive, got " +
                                        std::to_string(iterations));
        stop_after_stagnation = iterations;
    }

    // With refinement: screen the swarm's candidate starts by a few steps
    // and refine the best this many distinct ones to the end, keeping the
    // best answer; 1 refines the swarm's best alone.
    void set_restarts(int count) {
        if (count < 1) throw std::invalid_argument("The restart count must be at least 1, got " + std::to_string(count));
        restarts = count;
    }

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
