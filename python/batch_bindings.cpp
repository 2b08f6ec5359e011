// The batch entries of EpidemicsEvaluation for the Python layer: many
// parameter sets simulated at any time points (forecasts, posterior
// predictions), and profile refinements that advance in lockstep. Both run
// on the evaluation's batch engine (its threads or its executor).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "console/run_stop.hpp"
#include "estimation/batch_refinement.hpp"
#include "estimation/epidemics_evaluation.hpp"
#include "estimation/evaluation_batches.hpp"
#include "python/exclusive_use.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using Evaluation = calib::EpidemicsEvaluation<calib::EFloat64, calib::ConfigComputation::Local,
                                              calib::ConfigOutput::Direct>;
using Batches = calib::EvaluationBatches<Evaluation>;
using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

// Splits the map into two parallel lists, where names[i] belongs to values[i]. A std::map iterates
// in key order, so the names come out sorted however Python ordered its dict: {"gamma": 0.1,
// "beta": 0.3} gives names beta, gamma and values 0.3, 0.1.
calib::FixedParameters fixed_of(const std::map<std::string, double>& fixed) {
    calib::FixedParameters out;
    for (const auto& [name, value] : fixed) out.names.push_back(name), out.values.push_back(value);
    return out;
}

// Copies the array into one vector of length p per parameter set. A 4 x 2 array with p = 2 gives
// four rows; a flat array is refused even when it holds exactly p values, so a single set must
// come as 1 x p.
std::vector<std::vector<double>> rows_of(const Matrix& values, std::size_t p) {
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(1)) != p)
        throw py::value_error("values must be a 2-D array with one column per name (" + std::to_string(p) + ")");
    // Element access through this view has no bounds check; the column test above is what keeps j
    // < p inside the array.
    const auto v = values.unchecked<2>();
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(v.shape(0)), std::vector<double>(p));
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        for (std::size_t j = 0; j < p; ++j) rows[static_cast<std::size_t>(i)][j] = v(i, static_cast<py::ssize_t>(j));
    return rows;
}

// Ctrl-C between batches; the calling thread holds the interpreter lock there.
void check_signals() {
    // A nonzero result means that a Python signal handler raised; error_already_set picks up that
    // pending exception, so Python gets the same one back (KeyboardInterrupt for Ctrl-C by
    // default).
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Sets up the batches for one call and runs work on them. The Batches object dies when this
// returns, so work must copy out what it needs; both callers do so through captured variables and
// return a dummy 0.
template <class Work>
auto with_batches(Evaluation& evaluation, const std::vector<std::string>& names, calib::Box box,
                  const std::map<std::string, double>& fixed, Work work) {
    // Declared before batches and so destroyed after it: it outlives them on every way out, also
    // when work throws.
    const ExclusiveUse exclusive(evaluation);
    Batches batches(evaluation, names, std::move(box), fixed_of(fixed), &check_signals);
    try {
        return work(batches);
    } catch (const calib::RunStopped& stop) {  // SystemExit and the like from the simulation function
        // Rethrows the exception kept in the stop, so that the caller sees the original one and
        // not the RunStopped around it.
        std::rethrow_exception(stop.cause);
    }
}

// The shape of values is checked before with_batches is entered, so a malformed array raises
// without building any batches.
py::array simulate_batch(Evaluation& evaluation, const std::vector<std::string>& names, const Matrix& values,
                         const std::vector<double>& times, const std::map<std::string, double>& fixed) {
    const std::size_t p = names.size();
    const auto points = rows_of(values, p);
    // Both are filled inside the lambda, because the series count is known only from the Batches
    // object, while the array is built after that object is gone.
    std::vector<double> flat;
    std::size_t series = 0;
    with_batches(evaluation, names, calib::Box{}, fixed, [&](Batches& batches) {
        series = batches.series_count();
        flat = batches.simulate(points, times);
        return 0;
    });
    // The copy below relies on flat holding sets x times x series values with the series varying
    // fastest. For 2 sets, 3 times and 4 series, set 1, time 2, series 3 is at (1 * 3 + 2) * 4 + 3
    // = 23, the last of 24.
    py::array_t<double> out({points.size(), times.size(), series});
    std::copy(flat.begin(), flat.end(), out.mutable_data());
    return std::move(out);
}

// (held, start, values) or (held, start, values, step, stop_error, max_extra[, growth]).
calib::ProfileChain chain_of(const py::handle& item, std::size_t p) {
    const auto items = item.cast<py::sequence>();
    if (items.size() != 3 && items.size() != 6 && items.size() != 7)
        throw py::value_error("a chain is (held, start, values) or (held, start, values, step, stop_error, "
                              "max_extra[, growth])");
    calib::ProfileChain chain;
    // Read as signed so that a negative index reaches the range test and its message. With p = 3,
    // 0 to 2 pass; -1 and 3 are refused.
    const auto held = items[0].cast<long long>();
    if (held < 0 || static_cast<std::size_t>(held) >= p)
        throw py::value_error("a chain's held index must name one of the " + std::to_string(p) + " parameters");
    chain.held = static_cast<std::size_t>(held);
    chain.start = items[1].cast<std::vector<double>>();
    chain.values = items[2].cast<std::vector<double>>();
    // start covers all p parameters, the held one included.
    if (chain.start.size() != p) throw py::value_error("a chain's start must hold one value per name");
    // A chain of three items keeps the defaults of ProfileChain for the rest, and one of six keeps
    // the default growth, which still passes through the check below.
    if (items.size() >= 6) {
        chain.step = items[3].cast<double>();
        chain.stop_error = items[4].cast<double>();
        const auto extra = items[5].cast<long long>();
        if (extra < 0) throw py::value_error("a chain's max_extra must not be negative");
        chain.max_extra = static_cast<std::size_t>(extra);
        if (items.size() == 7) chain.growth = items[6].cast<double>();
        // Written as a negated comparison so that NaN is refused too; infinity passes the first
        // test and falls to the second.
        if (!(chain.growth >= 1.0) || !std::isfinite(chain.growth))
            throw py::value_error("a chain's growth must be a finite number >= 1");
    }
    return chain;
}

// Turns one chain's points into numpy columns. errors is a single list over all chains, and first
// is where this chain's part begins, so point i has its error at errors[first + i].
py::dict points_dict(const std::vector<calib::ProfilePoint>& points, const std::vector<double>& errors,
                     std::size_t first, std::size_t p) {
    const std::size_t k = points.size();
    py::array_t<double> x({k, p}), objective(k), sse(k);
    py::array_t<int> iterations(k);
    py::array_t<bool> converged(k);
    for (std::size_t i = 0; i < k; ++i) {
        // Row i starts at i * p in the contiguous array: with p = 3, point 2 fills elements 6 to
        // 8.
        std::copy(points[i].x.begin(), points[i].x.end(), x.mutable_data() + i * p);
        // An incomplete point gets NaN here and in sse, while its x, iterations and converged are
        // still reported as they stand.
        objective.mutable_data()[i] = points[i].complete ? errors[first + i] : std::nan("");
        sse.mutable_data()[i] = points[i].complete ? points[i].sse : std::nan("");
        iterations.mutable_data()[i] = points[i].iterations;
        converged.mutable_data()[i] = points[i].converged;
    }
    py::dict d;
    d["x"] = x, d["objective"] = objective, d["sse"] = sse, d["iterations"] = iterations, d["converged"] = converged;
    return d;
}

// All chains are parsed and checked before any batch runs, so one bad chain fails the whole call
// early. The refinement leaves plain C++ vectors behind, and the Python dicts are built from them
// once the batches are gone.
py::list refine_profiles(Evaluation& evaluation, const std::vector<std::string>& names,
                         const std::vector<double>& lower, const std::vector<double>& upper, const py::list& chains,
                         const std::map<std::string, double>& fixed, int max_iterations, double error_change) {
    const std::size_t p = names.size();
    std::vector<calib::ProfileChain> walks;
    for (const auto& item : chains) walks.push_back(chain_of(item, p));
    if (max_iterations < 1) throw py::value_error("max_iterations must be at least 1");
    calib::RefineSettings settings;
    settings.max_iterations = max_iterations;
    settings.error_change = error_change;
    std::vector<std::vector<calib::ProfilePoint>> points;
    std::vector<double> errors;
    with_batches(evaluation, names, calib::Box{lower, upper}, fixed, [&](Batches& batches) {
        // The lambda turns a sum of squares into the evaluation's error, the scale on which a
        // chain's stop_error is given.
        points = calib::refine_chains(batches.residuals(), batches.box(), walks, settings,
                                      [&batches](double sse) { return batches.error_from_residuals(sse); });
        // Every point adds an entry, incomplete ones too: skipping one would shift the errors of
        // all points after it. This happens here because the conversion needs batches.
        for (const auto& chain : points)
            for (const auto& point : chain) errors.push_back(batches.error_from_residuals(point.sse));
        return 0;
    });
    py::list out;
    // The step adds the size of the chain just written before c moves on. Chains of 3, 5 and 2
    // points get first = 0, 3 and 8.
    for (std::size_t c = 0, first = 0; c < points.size(); first += points[c].size(), ++c) {
        out.append(points_dict(points[c], errors, first, p));
    }
    return out;
}

}  // namespace

// Adds methods to the Python class already present in the module, so it must run after
// EpidemicsEvaluation is registered; otherwise the attribute lookup throws. The borrow does not
// check that the attribute really is that class.
void register_evaluation_batches(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<Evaluation>>(m.attr("EpidemicsEvaluation"));
    cls.def("simulate_batch", &simulate_batch, py::arg("names"), py::arg("values"), py::arg("times"), py::kw_only(),
            py::arg("fixed") = std::map<std::string, double>(),
            "The parameter sets values (one row per set, one "
            "column per name, the fixed parameters added to every set) simulated as one batch on the evaluation's "
            "threads or executor, from the first observed time; a float64 array sets x times x series (the "
            "series of the observed data), NaN for a set that failed. times ascend from the first observed time "
            "on, else ValueError.");
    cls.def("refine_profiles", &refine_profiles, py::arg("names"), py::arg("lower"), py::arg("upper"),
            py::arg("chains"), py::kw_only(), py::arg("fixed") = std::map<std::string, double>(),
            py::arg("max_iterations") = 50, py::arg("error_change") = 1e-10,
            "Profile points by bounded least squares on the evaluation's residuals. Each chain (held, start, "
            "values) holds parameter held at each value in turn and refines the others, the first point from "
            "start, every later one from the line through the two answers before it; a chain (held, start, values, "
            "step, stop_error, max_extra[, growth]) goes on past its values, by step and then by steps growth "
            "times the one before (default 1), at most max_extra more, while its "
            "last objective is at most stop_error and the bound is not reached. All chains advance in "
            "lockstep, their requests sharing each batch, so the result does not depend on the threads. One dict "
            "per chain: x (points x names), objective (the evaluation's error at x, NaN for a failed point), sse "
            "(of the residuals), iterations, converged.");
}
