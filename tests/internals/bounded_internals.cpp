// Test-only access to the bounded values: their fields, the constructors and
// operators Python cannot call, and the stream text form.
#include <pybind11/pybind11.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "console/console_wait.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var.hpp"
#include "numbers/e_var_manager.hpp"
#include "search/pso_options.hpp"

namespace py = pybind11;
using calib::EFloat64;
using EVar64 = calib::EVar<EFloat64>;
using EVar64Manager = calib::EVarManager<EFloat64>;

// The tuple follows the member order value, low, high, which is also the argument order of
// make_efloat and raw_efloat, so a result can be unpacked straight into either of them.
static std::tuple<double, double, double> fields(const EFloat64& x) { return {x.value, x.low, x.high}; }

// Bounds stored as given, bypassing the constructor's check, so that tests can
// feed out-of-order operands into the arithmetic.
static EFloat64 raw_efloat(double v, double lo, double hi) {
    EFloat64 x;
    x.value = v;
    x.low = lo;
    x.high = hi;
    return x;
}

static std::string stream_text(const EFloat64& x) {
    // A new stream per call keeps format flags and precision from leaking between calls; it starts
    // at six significant digits unless the operator sets its own format.
    std::ostringstream os;
    os << x;
    return os.str();
}

static void register_efloat_internals(py::module_& m) {
    m.def("efloat_fields", &fields, "(value, low, high) of an EFloat64");
    m.def("make_efloat", [](double v, double lo, double hi) { return EFloat64(v, lo, hi); },
          "the three-double constructor (reports and waits on high < low)");
    m.def("raw_efloat", &raw_efloat, "an EFloat64 with its fields set unchecked");
    m.def("default_efloat", [] { return EFloat64(); });
    m.def("efloat_stream", &stream_text, "the stream insertion text on a default stream");
    m.def("efloat_neg", [](const EFloat64& a) { return -a; });
    m.def("efloat_iadd", [](EFloat64 a, const EFloat64& b) { return a += b; }, "a += b on a copy of a");
    m.def("efloat_less", [](const EFloat64& a, const EFloat64& b) { return a < b; });
    m.def("efloat_less_equal", [](const EFloat64& a, const EFloat64& b) { return a <= b; });
}

static void register_set_internals(py::module_& m) {
    // The three members are EFloat64 objects themselves, so they reach Python as bounded values
    // and need efloat_fields to be read as plain doubles.
    m.def("evar_fields", [](const EVar64& p) { return std::make_tuple(p.current, p.lower, p.upper); });
    m.def("manager_fit_error", [](const EVar64Manager& set) { return set.fit_error; });
    // The set is taken by value, so the caller's Python object keeps its own fit_error.
    m.def("with_fit_error", [](EVar64Manager set, double error) {
        set.fit_error = error;
        return set;
    }, "a copy of the set with fit_error stored, as the optimizer does for its result");
    // The two sizes are read separately, so a set whose params and names differ in length shows up
    // as an unequal pair.
    m.def("manager_sizes", [](const EVar64Manager& set) {
        return std::make_pair(set.params.size(), set.names.size());
    });
    // Bound without a call guard, so the calling thread enters it holding the interpreter lock.
    m.def("report_and_wait", &calib::report_and_wait);
}

static void register_options_internals(py::module_& m) {
    // The dict is a copy listed field by field: writing to it does not change the options, and a
    // field added to PSOOptions stays invisible to tests until it is added here.
    m.def("pso_fields", [](const calib::PSOOptions& o) {
        return py::dict(py::arg("max_iterations") = o.max_iterations, py::arg("n_groups") = o.n_groups,
                        py::arg("n_particles") = o.n_particles, py::arg("acceleration") = o.acceleration,
                        py::arg("inertia") = o.inertia, py::arg("seed") = o.seed, py::arg("refine") = o.refine,
                        py::arg("verbosity") = o.verbosity, py::arg("stop_after_stagnation") = o.stop_after_stagnation);
    });
    m.def("validate_pso_options", [](const calib::PSOOptions& o) { calib::validate(o); });
}

// An import that fails leaves as an exception before the first definition, so the module is not
// left half filled by it.
void register_bounded_internals(py::module_& m) {
    // The bound classes live in morvane; importing it registers them here too.
    py::module_::import("morvane");
    register_efloat_internals(m);
    register_set_internals(m);
    register_options_internals(m);
}
