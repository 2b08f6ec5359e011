// Pickling of the value classes and the models, so that parameter sets,
// series and models can travel to worker processes (and be copied with the
// copy module). A restored object equals the pickled one bit for bit,
// step settings and cumulated series included.
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "numbers/e_float64.hpp"
#include "numbers/e_var.hpp"
#include "numbers/e_var_manager.hpp"
#include "estimation/model_simulation.hpp"
#include "search/pso_options.hpp"
#include "python/model_types.hpp"
#include "python/pickle_state.hpp"
#include "python/pickled_state.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::EFloat64;
using EVar64 = calib::EVar<EFloat64>;
using EVar64Manager = calib::EVarManager<EFloat64>;
using pickling::pack;
using pickling::Reader;

namespace {

// Fields are written directly on restoring: the checking constructors would
// report (and wait on) states that are legal to hold.
void append(std::vector<double>& out, const EFloat64& x) { out.insert(out.end(), {x.value, x.low, x.high}); }
void append(std::vector<double>& out, const EVar64& p) {
    append(out, p.current);
    append(out, p.lower);
    append(out, p.upper);
}
EFloat64 efloat_at(const std::vector<double>& in, std::size_t i) {
    EFloat64 x;
    x.value = in[i];
    x.low = in[i + 1];
    x.high = in[i + 2];
    return x;
}
EVar64 evar_at(const std::vector<double>& in, std::size_t i) {
    return EVar64(efloat_at(in, i), efloat_at(in, i + 3), efloat_at(in, i + 6));
}

py::tuple efloat_state(const EFloat64& x) {
    std::vector<double> out;
    append(out, x);
    return py::make_tuple(pack(out));
}
EFloat64 efloat_restore(const py::tuple& state) { return efloat_at(Reader(state, 1, "EFloat64").doubles(3), 0); }

py::tuple evar_state(const EVar64& p) {
    std::vector<double> out;
    append(out, p);
    return py::make_tuple(pack(out));
}
EVar64 evar_restore(const py::tuple& state) { return evar_at(Reader(state, 1, "EVar64").doubles(9), 0); }

// (fit error, parameters as 9 doubles each, names)
py::tuple manager_state(const EVar64Manager& set) {
    std::vector<double> numbers{set.fit_error};
    for (const EVar64& p : set.params) append(numbers, p);
    py::list names;
    for (const std::string& name : set.names) names.append(py::bytes(name));
    return py::make_tuple(pack(numbers), names);
}
EVar64Manager manager_restore(const py::tuple& state) {
    Reader in(state, 2, "EVar64Manager");
    const std::vector<double> numbers = in.doubles();
    if (numbers.size() % 9 != 1) throw py::value_error("EVar64Manager: not a pickled state of this class (item 0)");
    EVar64Manager set;
    set.fit_error = numbers[0];
    for (std::size_t i = 1; i < numbers.size(); i += 9) set.params.push_back(evar_at(numbers, i));
    set.names = in.texts();
    return set;
}

py::tuple options_state(const calib::PSOOptions& o) {
    return py::make_tuple(o.max_iterations, o.n_groups, o.n_particles, pack({o.acceleration, o.inertia}), o.seed,
                          o.refine, o.verbosity, o.stop_after_stagnation);
}
// The opt-in settings go through their setters, which refuse what they could not take.
calib::PSOOptions options_restore(const py::tuple& state) {
    Reader in(state, 8, "PSOOptions");
    calib::PSOOptions o;
    o.max_iterations = in.integer<int>();
    o.n_groups = in.integer<int>();
    o.n_particles = in.integer<int>();
    const std::vector<double> coefficients = in.doubles(2);
    o.acceleration = coefficients[0];
    o.inertia = coefficients[1];
    const auto seed = in.integer<long long>();
    if (seed != -1) o.set_seed(seed);
    o.set_refine(in.flag());
    o.set_verbosity(in.integer<int>());
    o.set_stop_after_stagnation(in.integer<int>());
    return o;
}

using pickled_state::inconsistent;

// The three step settings of the ODE models, in this order.
template <class Model>
void restore_steps(Model& m, const double* steps) {
    m.minimum_stepsize = steps[0];
    m.linear_implicit_maximum_stepsize = steps[1];
    m.linear_implicit_tol = steps[2];
}

py::tuple seird_state(const SEIRD_Model& s) {
    return py::make_tuple(pack({s.contact_rate, s.infected_fraction, s.fatality_fraction, s.exposed_duration,
                                s.infected_duration, s.minimum_stepsize, s.linear_implicit_maximum_stepsize,
                                s.linear_implicit_tol}));
}
SEIRD_Model seird_restore(const py::tuple& state) {
    const std::vector<double> v = Reader(state, 1, "SEIRD").doubles(8);
    SEIRD_Model s(v[0], v[1], v[2], v[3], v[4]);
    restore_steps(s, &v[5]);
    return s;
}

// A copy of a model whose runs change it, taken under its mutex; the wait
// for the mutex gives up the interpreter lock, as a run waits.
template <class Model>
Model snapshot(const Model& live) {
    const py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> lock(live.guard.mutex);
    return live;
}

py::tuple vara_state(const SEIRD_VARA_Helper& live) {
    const SEIRD_VARA_Helper s = snapshot(live);
    return py::make_tuple(pack(s.contact_rates), pack(s.contact_rate_times),
                          pack({s.infected_fraction, s.fatality_fraction, s.exposed_duration, s.infected_duration,
                                s.minimum_stepsize, s.linear_implicit_maximum_stepsize, s.linear_implicit_tol,
                                s.running_infected, s.running_exposed}),
                          pack(s.cumulated_infected), pack(s.cumulated_exposed));
}
SEIRD_VARA_Helper vara_restore(const py::tuple& state) {
    Reader in(state, 5, "SEIRD_VARA");
    std::vector<double> rates = in.doubles(), rate_times = in.doubles();
    const std::vector<double> v = in.doubles(9);
    SEIRD_VARA_Helper s(std::move(rates), std::move(rate_times), v[0], v[1], v[2], v[3]);
    restore_steps(s, &v[4]);
    s.running_infected = v[7];
    s.running_exposed = v[8];
    s.cumulated_infected = in.doubles();
    s.cumulated_exposed = in.doubles();
    if (s.cumulated_infected.size() != s.cumulated_exposed.size())
        inconsistent("SEIRD_VARA", "cumulated_infected holds " + std::to_string(s.cumulated_infected.size()) +
                                       " values and cumulated_exposed " + std::to_string(s.cumulated_exposed.size()));
    return s;
}

py::tuple ck_state(const SEIRD_CK_Helper& live) {
    const SEIRD_CK_Helper s = snapshot(live);
    py::list lists;
    for (const auto* v : {&s.contact_rates, &s.contact_rate_times, &s.infected_fraction, &s.fatality_fraction,
                          &s.exposed_duration, &s.infected_duration, &s.travel_matrix, &s.susceptible_departure_rate,
                          &s.susceptible_return_rate, &s.exposed_return_rate, &s.exposed_departure_rate,
                          &s.running_infected, &s.running_exposed})
        lists.append(pack(*v));
    if (s.sparse_travel) {  // the links follow the thirteen lists, the dense list stays empty
        std::vector<double> rows, columns, rates;
        s.travel_links.triplet(rows, columns, rates);
        for (const auto* v : {&rows, &columns, &rates}) lists.append(pack(*v));
    }
    return py::make_tuple(s.region_count, s.state_size, lists,
                          pack({s.minimum_stepsize, s.linear_implicit_maximum_stepsize, s.linear_implicit_tol}),
                          pickling::pack_all(s.cumulated_infected), pickling::pack_all(s.cumulated_exposed));
}
SEIRD_CK_Helper ck_restore(const py::tuple& state) {
    Reader in(state, 6, "SEIRD_CK");
    pickled_state::RegionalState fields;
    fields.region_count = in.integer<int>();
    fields.state_size = in.integer<int>();
    fields.lists = in.series();
    fields.steps = in.doubles();
    fields.cumulated_infected = in.series();
    fields.cumulated_exposed = in.series();
    return pickled_state::regional_model<SEIRD_CK_Helper>(std::move(fields));
}

py::tuple pde_state(const SEIRD_PDE_Model& s) {
    return py::make_tuple(pack({s.contact_rate, s.infected_fraction, s.fatality_fraction, s.infected_duration,
                                s.exposed_duration, s.diffusion_coefficient, s.domain_length_x, s.domain_length_y,
                                s.step_size_spatial, s.minimum_stepsize, s.linear_implicit_tol,
                                s.linear_implicit_maximum_stepsize}),
                          s.compartment_count, s.store_to_file, py::bytes(s.output_folder),
                          py::bytes(s.output_prefix));
}
SEIRD_PDE_Model pde_restore(const py::tuple& state) {
    Reader in(state, 5, "SEIRD_PDE");
    const std::vector<double> v = in.doubles(12);
    SEIRD_PDE_Model s(v[0], v[1], v[2], v[3], v[4], v[5]);
    s.domain_length_x = v[6];
    s.domain_length_y = v[7];
    s.step_size_spatial = v[8];
    s.minimum_stepsize = v[9];
    s.linear_implicit_tol = v[10];
    s.linear_implicit_maximum_stepsize = v[11];
    s.compartment_count = in.integer<std::int64_t>();
    if (s.compartment_count != 5)
        inconsistent("SEIRD_PDE", "compartment_count is " + std::to_string(s.compartment_count) +
                                      ", the model has 5 compartments");
    s.store_to_file = in.flag();
    s.output_folder = in.text();
    s.output_prefix = in.text();
    return s;
}

// __reduce__ makes every protocol build the object through __new__ and
// __setstate__: protocols 0 and 1 would otherwise create it with
// object.__new__, which leaves no C++ value to restore into.
void def_reduce(const py::object& type) {
    type.attr("__reduce__") = py::cpp_function(
        [](const py::object& self) {
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
        },
        py::name("__reduce__"), py::is_method(type), "Pickles through __getstate__ under every protocol.");
}

// The classes are registered by their own subsystems; this adds the pickle
// methods to each.
template <class T, class Get, class Set>
void def_pickle(Get get, Set set) {
    auto cls = py::reinterpret_borrow<py::class_<T>>(py::type::of<T>());
    cls.def(py::pickle(get, set));
    def_reduce(cls);
}

// EFloat64 travels by the thousand in simulation results: it pickles as a
// call of morvane._efloat64 with its value alone where both bounds are the
// value bit for bit, else with value, low and high (a few bytes each, no
// state tuple). Its __setstate__ stays, for the states pickled before.
void def_compact_efloat_pickle(py::module_& m) {
    m.def("_efloat64", [](double x) { return EFloat64(x); }, py::arg("value"),
          "Restores a pickled EFloat64 (internal).");
    m.def("_efloat64", [](double value, double low, double high) {
              EFloat64 x;
              x.value = value;
              x.low = low;
              x.high = high;
              return x;
          },
          py::arg("value"), py::arg("low"), py::arg("high"));
    const py::object restore = m.attr("_efloat64");
    const py::object type = py::type::of<EFloat64>();
    const py::object by_state = type.attr("__reduce__");
    // Protocol 0 writes floats as text, which keeps no NaN's payload: it keeps the state form.
    type.attr("__reduce_ex__") = py::cpp_function(
        [restore, by_state](const py::object& self, int protocol) -> py::object {
            if (protocol < 1) return by_state(self);
            const EFloat64& x = self.cast<const EFloat64&>();
            const bool alone = std::memcmp(&x.low, &x.value, sizeof x.value) == 0 &&
                               std::memcmp(&x.high, &x.value, sizeof x.value) == 0;
            const py::tuple fields = alone ? py::tuple(py::make_tuple(x.value))
                                           : py::tuple(py::make_tuple(x.value, x.low, x.high));
            return py::make_tuple(restore, fields);
        },
        py::name("__reduce_ex__"), py::is_method(type), py::arg("protocol"),
        "Pickles as morvane._efloat64(value[, low, high]) (protocol 0: through __getstate__).");
}

}  // namespace

void register_pickling(py::module_& m) {
    def_pickle<EFloat64>(&efloat_state, &efloat_restore);
    def_compact_efloat_pickle(m);
    def_pickle<EVar64>(&evar_state, &evar_restore);
    def_pickle<EVar64Manager>(&manager_state, &manager_restore);
    def_pickle<calib::PSOOptions>(&options_state, &options_restore);
    def_pickle<SEIRD_Model>(&seird_state, &seird_restore);
    def_pickle<SEIRD_CK_Helper>(&ck_state, &ck_restore);
    def_pickle<SEIRD_VARA_Helper>(&vara_state, &vara_restore);
    def_pickle<SEIRD_PDE_Model>(&pde_state, &pde_restore);
    def_reduce(py::type::of<calib::ModelSimulation>());  // its own state, made where it is registered
}
