#pragma once
// The three step settings every model keeps under the same names, their
// setters, and the one place that hands them to a solver.
#include "solvers/linear_implicit_solver23.hpp"

namespace meshwork::epi {

struct StepSettings {
    double minimum_stepsize;
    double linear_implicit_maximum_stepsize;
    double linear_implicit_tol;
};

template <class Model>
StepSettings step_settings_of(const Model& model) {
    return {model.minimum_stepsize, model.linear_implicit_maximum_stepsize, model.linear_implicit_tol};
}

// A solver for states of dim values, its hmin, hmax and tol from the settings.
inline LinearImplicitSolver23 configured_solver(int dim, const StepSettings& settings) {
    LinearImplicitSolver23 solver(dim);
    solver.hmin = settings.minimum_stepsize;
    solver.hmax = settings.linear_implicit_maximum_stepsize;
    solver.tol = settings.linear_implicit_tol;
    return solver;
}

// The setters, stored without validation; Model derives from StepSetters<Model>.
template <class Model>
class StepSetters {
public:
    void change_minimum_stepsize(double value) { self().minimum_stepsize = value; }
    void change_linear_implicit_maximum_stepsize(double value) { self().linear_implicit_maximum_stepsize = value; }
    void change_linear_implicit_tol(double value) { self().linear_implicit_tol = value; }

private:
    Model& self() { return static_cast<Model&>(*this); }
};

}  // namespace meshwork::epi
