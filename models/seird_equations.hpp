#pragma once
// Right-hand side and Jacobian of the five-compartment SEIRD equations, for a
// given contact rate (constant or taken from a schedule by the caller).
#include <array>

namespace meshwork::epi {

struct SeirdRates {
    double beta, infected_fraction, fatality_fraction, exposed_duration, infected_duration;
};

inline std::array<double, 5> seird_rhs(const SeirdRates& p, const std::array<double, 5>& u) {
    const double S = u[0], E = u[1], I = u[2];
    const double infection = p.beta * S * E;
    return {-infection,
            infection - E / p.exposed_duration,
            (p.infected_fraction / p.exposed_duration) * E - I / p.infected_duration,
            ((1 - p.infected_fraction) / p.exposed_duration) * E + ((1 - p.fatality_fraction) / p.infected_duration) * I,
            (p.fatality_fraction / p.infected_duration) * I};
}

// The flows S -> E, E -> I and I -> D, each computed as in seird_rhs.
inline std::array<double, 3> seird_flows(const SeirdRates& p, const std::array<double, 5>& u) {
    const double S = u[0], E = u[1], I = u[2];
    return {p.beta * S * E, (p.infected_fraction / p.exposed_duration) * E,
            (p.fatality_fraction / p.infected_duration) * I};
}

// Their derivative along k at u.
inline std::array<double, 3> seird_flows_derivative(const SeirdRates& p, const std::array<double, 5>& u,
                                                    const std::array<double, 5>& k) {
    return {p.beta * (k[0] * u[1] + u[0] * k[1]), (p.infected_fraction / p.exposed_duration) * k[1],
            (p.fatality_fraction / p.infected_duration) * k[2]};
}

inline std::array<double, 25> seird_jacobian(const SeirdRates& p, const std::array<double, 5>& u) {
    const double S = u[0], E = u[1];
    std::array<double, 25> J{};
    J[0 * 5 + 0] = -p.beta * E;
    J[0 * 5 + 1] = -p.beta * S;
    J[1 * 5 + 0] = p.beta * E;
    J[1 * 5 + 1] = p.beta * S - 1 / p.exposed_duration;
    J[2 * 5 + 1] = p.infected_fraction / p.exposed_duration;
    J[2 * 5 + 2] = -1 / p.infected_duration;
    J[3 * 5 + 1] = (1 - p.infected_fraction) / p.exposed_duration;
    J[3 * 5 + 2] = (1 - p.fatality_fraction) / p.infected_duration;
    J[4 * 5 + 2] = p.fatality_fraction / p.infected_duration;
    return J;
}

}  // namespace meshwork::epi
