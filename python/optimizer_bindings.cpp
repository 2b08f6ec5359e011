/*
 * Makes the particle swarm optimizer a Python class and turns its C++ results into lists and a
 * dict. A run goes without the interpreter lock, works on a private parameter set and hands it to
 * the caller's object only on success. The covariance, standard errors and diagnostics are then
 * asked of the optimizer for that last run. Like the run, these three hold ExclusiveUse of the
 * evaluation, since they may simulate; the history, log-likelihood and AIC are bound straight to
 * the optimizer's own methods.
 */
#include <pybind11/stl.h>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimation/epidemics_evaluation.hpp"
#include "search/particle_swarm_optimizer.hpp"
#include "console/run_stop.hpp"
#include "python/exclusive_use.hpp"
#include "python/python_adapter.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::EFloat64;
using Evaluation = calib::EpidemicsEvaluation<EFloat64, calib::ConfigComputation::Local, calib::ConfigOutput::Direct>;
using Optimizer = calib::ParticleSwarmOptimizer<Evaluation>;
using Manager = calib::EVarManager<EFloat64>;

namespace {

// Runs with the interpreter lock released (the call guard); it is taken back
// briefly between iterations to let Ctrl-C through, and to hand the result
// over, since the Python caller owns that object.
calib::ErrorCode run_unlocked(Optimizer& optimizer, Manager& result, const std::vector<std::string>& names,
                              const std::vector<EFloat64>& bounds) {
    // Held until the function returns or throws, so the parameter check and the whole run fall
    // under one exclusive use.
    const ExclusiveUse exclusive(optimizer.evaluation);
    // The check is optional: an empty one is skipped. It comes before the swarm starts, so
    // whatever it throws ends the call with result untouched.
    if (optimizer.evaluation.parameter_check) optimizer.evaluation.parameter_check(names);
    // The interrupt check is given this slot to keep the Python exception in. It is declared
    // outside the try block because the handler below reads it.
    std::exception_ptr signal;
    const calib::InterruptCheck interrupted = python_adapter::interrupt_check(signal);
    // The run writes here and not into result: other Python threads may use the caller's object
    // while the interpreter lock is released.
    Manager estimate;
    calib::ErrorCode code;
    try {
        code = optimizer.run(estimate, names, bounds, interrupted);
    } catch (const calib::RunInterrupted&) {
        // RunInterrupted only says that the run ended early; the exception the Python caller
        // should see is the one kept in signal, which must be set by then.
        std::rethrow_exception(signal);
    } catch (const calib::RunStopped& stop) {  // SystemExit and the like from the simulation function
        std::rethrow_exception(stop.cause);
    }
    // Any other code leaves result as it was and is returned to Python as a value, not thrown. The
    // lock is held for the move alone and given up again at the closing brace.
    if (code == calib::ErrorCode::NoError) {
        py::gil_scoped_acquire lock;
        result = std::move(estimate);
    }
    return code;
}

// The covariance may need one more batch of simulations: it runs under the
// same exclusive use as a run.
std::vector<std::vector<double>> covariance_rows(Optimizer& optimizer) {
    // Unlike run, this getter is bound without a call guard, so it is entered with the interpreter
    // lock held.
    const ExclusiveUse exclusive(optimizer.evaluation);
    const std::vector<double>& flat = optimizer.covariance();
    // The flat list holds p * p values, so p is its square root, rounded to the nearest integer
    // because a truncated floating-point root could come out one too small. Nine values give p =
    // 3; an empty list gives p = 0 and so [].
    const std::size_t p = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(flat.size()))));
    std::vector<std::vector<double>> rows(p);
    // Row i is the half-open range from i * p to (i + 1) * p: with p = 3, row 1 takes the entries
    // 3, 4 and 5.
    for (std::size_t i = 0; i < p; ++i) rows[i].assign(flat.begin() + static_cast<long>(i * p),
                                                       flat.begin() + static_cast<long>((i + 1) * p));
    return rows;
}

// A wrapper instead of the bare method pointer, because the exclusive use must be taken around the
// call.
std::vector<double> standard_errors(Optimizer& optimizer) {
    const ExclusiveUse exclusive(optimizer.evaluation);
    return optimizer.standard_errors();
}

py::dict diagnostics(Optimizer& optimizer) {
    calib::FitDiagnostics d;
    {
        // The inner block ends the exclusive use as soon as the findings are in d; the Python
        // objects below are built from that local copy.
        const ExclusiveUse exclusive(optimizer.evaluation);
        d = optimizer.diagnostics();
    }
    py::list pairs;
    for (const calib::CorrelatedPair& pair : d.correlated)
        pairs.append(py::make_tuple(pair.first, pair.second, pair.correlation));
    py::dict out;
    out["converged"] = d.converged;
    out["stop"] = d.stop;
    out["refinement_iterations"] = d.refinement_iterations;
    out["screened"] = d.screened;
    out["restarts"] = d.restarts;
    out["restart_errors"] = d.restart_errors;
    out["restart_spread"] = d.restart_spread;
    // A likelihood ratio that is infinite or NaN stands for no rival and becomes None. Both
    // branches are wrapped in py::object because the conditional operator needs one common type
    // for a tuple and None.
    out["rival"] = std::isfinite(d.rival_likelihood_ratio)
                       ? py::object(py::make_tuple(d.rival_error, d.rival_distance, d.rival_likelihood_ratio))
                       : py::object(py::none());
    out["at_bound"] = d.at_bound;
    out["unidentifiable"] = d.unidentifiable;
    out["correlated"] = pairs;
    out["warnings"] = d.warnings;
    return out;
}

}  // namespace

// The optimizer refers to its evaluation without owning it: the keep-alive
// tie holds the Python evaluation for as long as the optimizer lives.
void register_optimizer(py::module_& m) {
    // In keep_alive, 1 is the optimizer being built, 2 the options and 3 the evaluation; the
    // options are taken by value and need no tie. For run, pybind11 converts the names and bounds
    // to C++ vectors before the guard releases the lock, while result is a reference, so the
    // caller's own manager is filled in place.
    py::class_<Optimizer>(m, "ParticleSwarmOptimizerEpidemics",
                          "Particle swarm estimation of model parameters against an EpidemicsEvaluation.")
        .def(py::init<calib::PSOOptions, Evaluation&>(), py::keep_alive<1, 3>(), py::arg("options"),
             py::arg("evaluation"), py::pos_only(),
             "Copies the options (ValueError unless all three counts are positive) and keeps the evaluation alive.")
        .def("run", &run_unlocked, py::call_guard<py::gil_scoped_release>(), py::arg("result"), py::arg("names"),
             py::arg("bounds"), py::pos_only(),
             "Estimates the named parameters within [lower, upper] pairs; writes the best set and its fit error "
             "into the EVar64Manager.")
        .def("get_history", &Optimizer::history,
             "Best error after initialisation and after every iteration of the last run, then the refined error "
             "if it was refined; [] before a run.")
        .def("get_covariance", &covariance_rows,
             "Gauss-Newton covariance s^2 (J^T J)^-1 at the last run's result (s^2 = SSE / (m - p)), NaN where the "
             "data do not determine it; [] before a run. Without refinement the first call simulates p + 1 sets. "
             "For the count likelihoods the inverse observed information instead: the Hessian of the negative "
             "log-likelihood at the result by finite differences (1 + 2p + p(p-1)/2 sets on the first call), an "
             "estimated dispersion included.")
        .def("get_standard_errors", &standard_errors,
             "Square roots of the covariance's diagonal, one per parameter in name order; [] before a run.")
        .def("get_diagnostics", &diagnostics,
             "The verdict on the last run's estimate, a dict: converged (the refinement ended on its step, error "
             "or gradient criterion, not its iteration cap; False without refinement), stop, "
             "refinement_iterations, screened (candidate starts that took the first least-squares steps), restarts "
             "(starts refined to the end), restart_errors, restart_spread (how far the refined optima lie from the "
             "best, in ranges), rival ((error, distance in ranges, 2 (log L_best - log L)) of the "
             "refined optimum more than 1 % of a range from the best that the data reject least; None without "
             "one), at_bound, unidentifiable, correlated ((a, b, correlation) with "
             "|correlation| > 0.99, NaN where only a combination is determined) and warnings (one text per "
             "finding). Needs the covariance: without refinement the first call simulates p + 1 sets.")
        .def("get_log_likelihood", &Optimizer::log_likelihood,
             "Log-likelihood of the last run's result under the evaluation's likelihood: for \"gaussian\" "
             "-m/2 (log(2 pi s^2) + 1) (+ sum log(w) / 2 with series weights) with s^2 = SSE / m profiled out, m "
             "the observed values; for the count likelihoods minus the error. NaN before a run.")
        .def("get_aic", &Optimizer::aic,
             "Akaike's criterion 2 q - 2 log L of the last run's result: q the estimated parameters, plus one for "
             "the profiled s^2 of \"gaussian\". NaN before a run.");
}
