#pragma once
// Running totals of the new exposures and new infections that the scheduled
// models collect per region during a run, and the series of those totals,
// one per region (SEIRD_VARA keeps one region). The models own the fields;
// this views one region's four of them.
#include <vector>

namespace meshwork::epi {

// New exposures (the local contact term) and new infections (the flow
// Exposed -> Infected) of an accepted step of size h, from the new state.
struct NewCases {
    double exposed, infected;
};

inline NewCases new_cases(double h, double beta, double f_i, double tau_e, double S, double E) {
    return {h * beta * S * E, h * (f_i / tau_e) * E};
}

struct CumulatedRegion {
    double& running_exposed;
    double& running_infected;
    std::vector<double>& exposed;
    std::vector<double>& infected;

    // The totals start from the region's Exposed and Infected at t0.
    void start(double E0, double I0) {
        running_exposed = E0;
        running_infected = I0;
        exposed.push_back(E0);
        infected.push_back(I0);
    }

    void add(const NewCases& step) {
        running_exposed += step.exposed;
        running_infected += step.infected;
        exposed.push_back(running_exposed);
        infected.push_back(running_infected);
    }
};

}  // namespace meshwork::epi
