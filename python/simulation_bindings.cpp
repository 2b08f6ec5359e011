/*
 * Builds, calls and pickles simulations that are described by data instead of a Python function.
 * make_simulation passes each argument through a small converter that carries its position, such
 * as "arguments[2]", into the error text, and validates the whole at the end. call drops the
 * interpreter lock just for the native run and converts the results after it. state_of and
 * from_state are a pair: the tuple written by the first is fed by position into make_simulation by
 * the second, so these three and the name tables indexed by enum values have to change together.
 */
#include "python/simulation_bindings.hpp"

#include <pybind11/stl.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding_helpers.hpp"
#include "python/python_adapter.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using calib::ArgumentSlot;
using calib::ModelSimulation;
using calib::ObservedSeries;
using calib::SimulatedModel;
using calib::SimulationMethod;
using calib::ValueSlot;

namespace {

using calib::simulation_detail::invalid;  // std::invalid_argument, a ValueError in Python
using python_adapter::type_name;

// Tuples count as lists; strings do not, although Python treats them as sequences, so a parameter
// name is never split into its letters. Numpy arrays are not taken either.
bool is_list(py::handle object) { return PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()); }

// The position is the value of SimulatedModel: model_of casts the index to the enum and state_of
// indexes with it. The names are also what a pickled state holds, so renaming one makes stored
// states unreadable.
const char* const model_names[] = {"SEIRD", "SEIRD_VARA", "SEIRD_CK"};

// Compares by identity with the classes found on the morvane module, so a subclass or the class's
// name as a string is refused.
SimulatedModel model_of(py::handle model) {
    const py::module_ morvane = py::module_::import("morvane");
    for (int k = 0; k < 3; ++k)
        if (model.is(morvane.attr(model_names[k]))) return static_cast<SimulatedModel>(k);
    invalid("model must be morvane.SEIRD, morvane.SEIRD_VARA or morvane.SEIRD_CK, got " +
            std::string(py::str(py::repr(model))));
}

// True and False are ints to Python, but never meant as a number here.
bool is_number(py::handle object) {
    // Subclasses of float and int pass, numpy.float64 among them; numpy.float32 and numpy.int64
    // are neither and are refused.
    return (PyFloat_Check(object.ptr()) || PyLong_Check(object.ptr())) && !PyBool_Check(object.ptr());
}

double number(py::handle object, const std::string& where) {
    if (!is_number(object)) invalid(where + " must be a number, got " + type_name(object));
    const double value = PyFloat_AsDouble(object.ptr());
    // PyFloat_AsDouble reports failure as -1.0, which is also a valid number, so the pending error
    // decides. An int such as 10**400 gets here; its OverflowError is cleared because a ValueError
    // that names the position takes its place.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("ModelSimulation: " + where + " is too large for a float");
    }
    return value;
}

// An index (of a state entry or a region); out of the int range is out of any model.
int index_of(py::handle object, const std::string& where, const char* rule) {
    // rule is the caller's whole "must be ..." text, so that a plain index and the region of a
    // pair fail with the same list of accepted forms.
    if (!PyLong_Check(object.ptr()) || PyBool_Check(object.ptr())) invalid(where + rule);
    int overflow = 0;
    // This variant sets a flag for a huge int instead of raising a Python error, so there is
    // nothing to clear afterwards.
    const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    // Both tests are needed before the cast: 2**70 sets overflow, while 2**40 fits a long long and
    // fails just the int range. Whether the model has such an entry is not decided here.
    if (overflow != 0 || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        invalid(where + " = " + std::string(py::str(object)) + " is outside every model's range");
    return static_cast<int>(value);
}

std::string text_of(py::handle object, const std::string& where) {
    return utf8_text(object, "ModelSimulation: " + where);
}

// A number, a name (str) or, where allowed by the caller's check, None.
ValueSlot slot_of(py::handle object, const std::string& where) {
    // One of three forms is filled in: from_population, a non-empty name, or value. slot_object
    // tells them apart again in that order.
    ValueSlot slot;
    if (object.is_none()) {
        slot.from_population = true;
    } else if (PyUnicode_Check(object.ptr())) {
        slot.name = text_of(object, where);
        // An empty name is how a slot says that it holds a number, so accepting "" would turn it
        // into the slot's value without a word.
        if (slot.name.empty()) invalid(where + " is an empty name");
    } else if (is_number(object)) {
        slot.value = number(object, where);
    } else {
        invalid(where + " must be a number or a name, got " + type_name(object));
    }
    return slot;
}

// list must already have passed is_list, because reinterpret_borrow checks nothing. An inner list
// is refused by slot_of, so the nesting is one level deep.
std::vector<ValueSlot> slots_of(py::handle list, const std::string& where) {
    std::vector<ValueSlot> slots;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(list);
    for (std::size_t i = 0; i < items.size(); ++i)
        slots.push_back(slot_of(items[i], where + "[" + std::to_string(i) + "]"));
    return slots;
}

// The returned sequence holds its own reference. what is the argument's name as it appears in the
// message.
py::sequence list_of(py::handle object, const char* what) {
    if (!is_list(object)) invalid(std::string(what) + " must be a list, got " + type_name(object));
    return py::reinterpret_borrow<py::sequence>(object);
}

std::vector<ArgumentSlot> arguments_of(SimulatedModel model, py::handle object) {
    std::vector<ArgumentSlot> arguments;
    const py::sequence items = list_of(object, "arguments");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string where = "arguments[" + std::to_string(i) + "]";
        const py::object item = items[i];
        // slot_of would take a name or a float here, but the region count has to be a fixed int.
        // It is checked ahead of the conversion, as the slot stores a double and no longer shows
        // what was given.
        if (model == SimulatedModel::SEIRD_CK && i == 0) {
            if (PyUnicode_Check(item.ptr()))
                invalid(where + " (region_count) must be an int, got the name '" + text_of(item, where) + "'");
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
                invalid(where + " (region_count) must be an int, got " + type_name(item));
        }
        ArgumentSlot argument;
        // A lone value is stored as a list of one, and is_list remembers the form: 0.3 and [0.3]
        // have the same entries but are given back differently by state_of.
        argument.is_list = is_list(item);
        argument.entries = argument.is_list ? slots_of(item, where) : std::vector<ValueSlot>{slot_of(item, where)};
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// The kinds observed by name, in the order of ObservedSeries::Kind after State.
const char* const kind_names[] = {"cumulated_infected", "cumulated_exposed", "new_exposed", "new_infected",
                                  "new_deaths"};

// Three forms are read: 2 is state entry 2, "new_deaths" is that flow with the default index, and
// ("new_deaths", 1) is the flow in region 1.
ObservedSeries observed_of(py::handle item, const std::string& where) {
    const char* const rule = " must be an int, \"cumulated_infected\", \"cumulated_exposed\", \"new_exposed\", "
                             "\"new_infected\", \"new_deaths\" or (name, region)";
    ObservedSeries series;
    py::object name = py::reinterpret_borrow<py::object>(item);
    // Has to come before the int test, which True would pass; index_of would refuse it too, but
    // without saying that it got a bool.
    if (PyBool_Check(item.ptr())) invalid(where + rule + ", got a bool");
    if (PyLong_Check(item.ptr())) {
        series.index = index_of(item, where, rule);
        return series;
    }
    // A tuple of any other length skips this, leaves name as the tuple itself and fails the string
    // test below with the general rule.
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        series.index = index_of(pair[1], where + " region", rule);
        name = pair[0];
    }
    if (!PyUnicode_Check(name.ptr())) invalid(where + rule);
    const std::string text = text_of(name, where);
    for (int k = 0; k < 5; ++k)
        if (text == kind_names[k]) {
            // Kind 0 is State, which has no name in the table, hence the shift: "new_exposed" is
            // at k = 2 and becomes kind 3.
            series.kind = static_cast<ObservedSeries::Kind>(k + 1);
            return series;
        }
    invalid(where + rule + ", got '" + text + "'");
}

// Undoes the shift made in observed_of, so kind 3 reads entry 2. It must not be called for State,
// which would index before the table; state_of tests for that first.
const char* kind_name(const ObservedSeries& o) { return kind_names[static_cast<int>(o.kind) - 1]; }

// reporting_fraction, reporting_delay and weekday_effect.
calib::ObservationModel reporting_of(py::handle fraction, py::handle delay, py::handle weekday) {
    calib::ObservationModel reporting;
    reporting.fraction = slot_of(fraction, "reporting_fraction");
    const char* const delay_rule = "reporting_delay must be None, (\"gamma\", mean, sd) or (\"lognormal\", mean, sd)";
    if (!delay.is_none()) {
        if (!is_list(delay) || py::len(delay) != 3) invalid(std::string(delay_rule) + ", got " + type_name(delay));
        const py::sequence items = py::reinterpret_borrow<py::sequence>(delay);
        const py::object kind = items[0];
        // A kind that is not a string becomes empty text, matches neither name, and so ends in the
        // same message, with its repr shown.
        const std::string text = PyUnicode_Check(kind.ptr()) ? kind.cast<std::string>() : std::string();
        if (text == "gamma") reporting.delay = calib::DelayKind::Gamma;
        else if (text == "lognormal") reporting.delay = calib::DelayKind::Lognormal;
        else invalid(std::string(delay_rule) + ", got the kind " + std::string(py::str(py::repr(kind))));
        reporting.delay_mean = slot_of(items[1], "reporting_delay[1] (mean)");
        reporting.delay_sd = slot_of(items[2], "reporting_delay[2] (sd)");
        // slot_of accepts None everywhere and marks it as from_population, which has a meaning in
        // u0 alone. It is therefore refused here and for the weekday factors.
        if (reporting.delay_mean.from_population || reporting.delay_sd.from_population)
            invalid("reporting_delay: None stands for a start value only");
    }
    if (!weekday.is_none()) {
        reporting.weekday = slots_of(list_of(weekday, "weekday_effect"), "weekday_effect");
        for (const auto& w : reporting.weekday)
            if (w.from_population) invalid("weekday_effect: None stands for a start value only");
    }
    return reporting;
}

// A float for all, or one per entry; empty for None.
std::vector<double> numbers_of(py::handle object, const char* what) {
    // 2 becomes {2.0}, [1, 2] becomes {1.0, 2.0} and None an empty vector, which state_of turns
    // back into None for the population.
    if (object.is_none()) return {};
    if (!is_list(object)) return {number(object, what)};
    std::vector<double> values;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(object);
    for (std::size_t i = 0; i < items.size(); ++i)
        values.push_back(number(items[i], std::string(what) + "[" + std::to_string(i) + "]"));
    return values;
}

// None stays distinct from every number, 0 included, so that a setting left out can be told from
// one that was given and is pickled as None again.
std::optional<double> setting_of(py::handle object, const char* what) {
    if (object.is_none()) return std::nullopt;
    return number(object, what);
}

// Used by the constructor and by from_state, so an unpickled simulation passes the same checks as
// a new one. The model is read first because arguments_of depends on it.
std::shared_ptr<ModelSimulation> make_simulation(py::handle model, py::handle arguments, py::handle u0,
                                                 py::handle observed, py::handle scale, py::handle population,
                                                 const std::string& method, py::handle minimum_stepsize,
                                                 py::handle linear_implicit_maximum_stepsize,
                                                 py::handle linear_implicit_tol, py::handle reporting_fraction,
                                                 py::handle reporting_delay, py::handle weekday_effect, py::handle rtol,
                                                 py::handle atol) {
    auto simulation = std::make_shared<ModelSimulation>();
    simulation->model = model_of(model);
    simulation->arguments = arguments_of(simulation->model, arguments);
    simulation->u0 = slots_of(list_of(u0, "u0"), "u0");
    const py::sequence observed_items = list_of(observed, "observed");
    for (std::size_t k = 0; k < observed_items.size(); ++k)
        simulation->observed.push_back(observed_of(observed_items[k], "observed[" + std::to_string(k) + "]"));
    simulation->scale = numbers_of(scale, "scale");
    simulation->population = numbers_of(population, "population");
    // state_of writes these same three strings, and its last branch stands for run_adaptive, so a
    // new method has to be added in both places.
    if (method == "run") simulation->method = SimulationMethod::Run;
    else if (method == "run_linear_implicit") simulation->method = SimulationMethod::RunLinearImplicit;
    else if (method == "run_adaptive") simulation->method = SimulationMethod::RunAdaptive;
    else invalid("method must be \"run\", \"run_linear_implicit\" or \"run_adaptive\", got '" + method + "'");
    simulation->steps.minimum_stepsize = setting_of(minimum_stepsize, "minimum_stepsize");
    simulation->steps.linear_implicit_maximum_stepsize =
        setting_of(linear_implicit_maximum_stepsize, "linear_implicit_maximum_stepsize");
    simulation->steps.linear_implicit_tol = setting_of(linear_implicit_tol, "linear_implicit_tol");
    // Unlike the three settings above, the tolerances have no unset state: None is refused by
    // number.
    simulation->steps.adaptive.rtol = number(rtol, "rtol");
    simulation->steps.adaptive.atol = number(atol, "atol");
    simulation->reporting = reporting_of(reporting_fraction, reporting_delay, weekday_effect);
    // Runs last because it judges the filled-in whole; when it throws, the half-made object is
    // dropped and no simulation reaches Python.
    simulation->validate();  // std::invalid_argument: ValueError
    return simulation;
}

// The constructor's arguments back, in the form they were given (lists as
// lists, scale and population one per entry).
py::object slot_object(const ValueSlot& slot) {
    // The reverse of slot_of. A number comes back as a float, so an argument given as 3 returns as
    // 3.0.
    if (slot.from_population) return py::none();
    if (!slot.name.empty()) return py::str(slot.name);
    return py::float_(slot.value);
}

py::list slot_list(const std::vector<ValueSlot>& slots) {
    py::list out;
    for (const auto& slot : slots) out.append(slot_object(slot));
    return out;
}

// The 15 entries follow the parameter order of make_simulation. from_state tells the layouts apart
// by length, so a new entry belongs at the end and needs a new length there. The model is stored
// by its name, not as the class.
py::tuple state_of(const ModelSimulation& s) {
    py::list arguments;
    for (std::size_t i = 0; i < s.arguments.size(); ++i) {
        const ArgumentSlot& a = s.arguments[i];
        // slot_object would return the region count as a float such as 3.0, which arguments_of
        // refuses on the way back in, so it is written as an int.
        if (s.model == SimulatedModel::SEIRD_CK && i == 0) arguments.append(py::int_(static_cast<long>(s.regions())));
        else arguments.append(a.is_list ? py::object(slot_list(a.entries)) : slot_object(a.entries[0]));
    }
    py::list observed;
    for (const auto& o : s.observed) {
        // A state entry is written as a bare int, every other kind as a (name, index) pair, even
        // when it was given by name alone; observed_of reads both.
        if (o.kind == ObservedSeries::Kind::State) observed.append(o.index);
        else observed.append(py::make_tuple(kind_name(o), o.index));
    }
    const calib::ObservationModel& r = s.reporting;
    const py::object delay =
        r.delay ? py::object(py::make_tuple(calib::delay_kind_name(*r.delay), slot_object(r.delay_mean),
                                            slot_object(r.delay_sd)))
                : py::object(py::none());
    // An empty list of factors and None are stored alike, so both come back as None.
    const py::object weekday = r.weekday.empty() ? py::object(py::none()) : py::object(slot_list(r.weekday));
    auto setting = [](const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); };
    return py::make_tuple(model_names[static_cast<int>(s.model)], arguments, slot_list(s.u0), observed,
                          py::cast(s.scale), s.population.empty() ? py::object(py::none()) : py::cast(s.population),
                          s.method == SimulationMethod::Run                 ? "run"
                          : s.method == SimulationMethod::RunLinearImplicit ? "run_linear_implicit"
                                                                            : "run_adaptive",
                          setting(s.steps.minimum_stepsize), setting(s.steps.linear_implicit_maximum_stepsize),
                          setting(s.steps.linear_implicit_tol), slot_object(r.fraction), delay, weekday,
                          s.steps.adaptive.rtol, s.steps.adaptive.atol);
}

std::shared_ptr<ModelSimulation> from_state(const py::tuple& state) {
    // States of ten entries come from before the observation model, of
    // thirteen from before the adaptive run's tolerances.
    if (state.size() != 10 && state.size() != 13 && state.size() != 15)
        throw py::value_error("ModelSimulation: the pickled state is not one of this version");
    // The name is looked up on morvane and the object found then goes through model_of, so any
    // attribute other than the three model classes is still refused.
    const py::object model = py::module_::import("morvane").attr(state[0]);
    // A length of 15 satisfies both tests, 13 the first alone and 10 neither.
    const bool reporting = state.size() >= 13, tolerances = state.size() == 15;
    // The values filled in for missing entries equal the keyword defaults in
    // register_model_simulation: fraction 1.0, no delay, no weekday effect, rtol 1e-6 and atol
    // 1e-9.
    return make_simulation(model, state[1], state[2], state[3], state[4], state[5], state[6].cast<std::string>(),
                           state[7], state[8], state[9], reporting ? py::object(state[10]) : py::float_(1.0),
                           reporting ? py::object(state[11]) : py::none(),
                           reporting ? py::object(state[12]) : py::none(),
                           tolerances ? py::object(state[13]) : py::float_(1e-6),
                           tolerances ? py::object(state[14]) : py::float_(1e-9));
}

// The times= of __call__: floats, or EFloat64 whose bounds the values then
// follow (the observed times of an estimation, sent to an executor's task).
std::optional<std::vector<calib::EFloat64>> observed_times(const py::object& times) {
    // None and an empty list differ: None asks for the run's own points, while [] becomes an empty
    // vector, which call refuses.
    if (times.is_none()) return std::nullopt;
    // str and bytes pass the sequence check in Python, so they are excluded by name to get a
    // message about the whole argument and not about one character.
    if (!PySequence_Check(times.ptr()) || py::isinstance<py::str>(times) || py::isinstance<py::bytes>(times))
        throw py::type_error("times must be a sequence of numbers, got a " + type_name(times));
    std::vector<calib::EFloat64> out;
    try {
        // EFloat64 is tried first so that its bounds survive; going through double would lose
        // them.
        for (const py::handle t : times)
            out.push_back(py::isinstance<calib::EFloat64>(t) ? t.cast<calib::EFloat64>()
                                                              : calib::EFloat64(t.cast<double>()));
    } catch (const py::cast_error&) {
        throw py::type_error("times must be a sequence of numbers");
    }
    return out;
}

// __call__: the run's points, or its values at the given times (with
// bounds, as EFloat64 with the bounds an estimation computes for them).
py::tuple call(const ModelSimulation& s, double t_start, double t_end, const calib::EVarManager<calib::EFloat64>& set,
               const std::optional<std::vector<calib::EFloat64>>& times, bool bounds) {
    if (!times) {
        // A flow is a count between two observed times, and without times there are no such
        // intervals to count over.
        if (s.observes_flows())
            invalid("the new_... series are counts between observed times: call with times=[...]");
        if (bounds) invalid("bounds=True needs times=[...]");
        std::pair<std::vector<double>, std::vector<double>> run;
        {
            // The block holds nothing but the native run, as the casts below create Python lists
            // and need the lock again.
            const Unlocked unlocked;
            run = s.simulate(t_start, t_end, set);
        }
        return py::make_tuple(py::cast(run.first), py::cast(run.second));
    }
    // empty() is tested first because front() and back() need an element. Just the two ends are
    // compared here: with t_end = 6, the times [0, 9, 5] pass and are left to the order check
    // further down.
    if (times->empty() || times->front().value < t_start || times->back().value > t_end)
        invalid("times must lie from t_start to t_end and hold at least one time");
    std::vector<double> at(times->size());
    // The plain values serve the check of the times and the list returned without bounds;
    // observe_at gets the EFloat64 times themselves.
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = (*times)[i].value;
    std::vector<calib::EFloat64> out;
    calib::EFloat64 first;
    bool done = false;
    {
        const Unlocked unlocked;
        // Comes before observe_at so that unsuitable times throw before anything is integrated;
        // the exception takes the lock back as it leaves the block.
        s.require_observed_times(t_start, at);
        // One value per time and observed series: 10 times and 3 series make 30.
        const int count = static_cast<int>(times->size() * s.observed.size());
        done = s.observe_at(t_start, set, *times, count, out, first);
    }
    if (!done) invalid("times must be in ascending order");
    // With bounds the times go back as they were received; without, both lists are cut down to
    // their plain values.
    if (bounds) return py::make_tuple(py::cast(*times), py::cast(out));
    std::vector<double> values(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) values[i] = out[i].value;
    return py::make_tuple(py::cast(at), py::cast(values));
}

}  // namespace

// Null means that the object is something else, which is no error here; the type is tested first
// because the cast would throw. The result shares ownership with the Python object, so the
// simulation stays alive after Python lets go of it.
std::shared_ptr<const ModelSimulation> as_model_simulation(py::handle object) {
    if (!py::isinstance<ModelSimulation>(object)) return nullptr;
    return object.cast<std::shared_ptr<ModelSimulation>>();
}

// The holder is a shared_ptr because make_simulation and from_state return one and
// as_model_simulation casts to one; another holder type would break all three.
void register_model_simulation(py::module_& m) {
    py::class_<ModelSimulation, std::shared_ptr<ModelSimulation>>(
        m, "ModelSimulation",
        "A simulation described by data and run natively: the model, its constructor arguments and u0 (a str names "
        "a parameter being estimated; None in u0 is the population minus the region's other compartments), and the "
        "observed series. EpidemicsEvaluation accepts it in place of a Python function.")
        .def(py::init(&make_simulation), py::arg("model"), py::arg("arguments"), py::arg("u0"), py::arg("observed"),
             py::pos_only(), py::kw_only(), py::arg("scale") = 1.0, py::arg("population") = py::none(),
             py::arg("method") = "run", py::arg("minimum_stepsize") = py::none(),
             py::arg("linear_implicit_maximum_stepsize") = py::none(), py::arg("linear_implicit_tol") = py::none(),
             py::arg("reporting_fraction") = 1.0, py::arg("reporting_delay") = py::none(),
             py::arg("weekday_effect") = py::none(), py::arg("rtol") = 1e-6, py::arg("atol") = 1e-9,
             "ModelSimulation(model, arguments, u0, observed, *, scale=1.0, population=None, method='run', "
             "minimum_stepsize=None, linear_implicit_maximum_stepsize=None, linear_implicit_tol=None, "
             "reporting_fraction=1.0, reporting_delay=None, weekday_effect=None, rtol=1e-6, atol=1e-9); method "
             "'run_adaptive' integrates with the models' run_adaptive at rtol and atol; ValueError naming the position "
             "of a bad entry. observed also takes \"new_exposed\", \"new_infected\" and \"new_deaths\" ((kind, "
             "region) for SEIRD_CK): the flows S -> E, E -> I and I -> D between consecutive observed times, the "
             "first from the run's start, integrated with the run to its own order. The expected reported count "
             "of a flow is reporting_fraction times it; reporting_delay (\"gamma\" or \"lognormal\", mean, sd) "
             "spreads the daily flow over later days (the delay discretised to whole days; the observed times must "
             "then be whole days); weekday_effect holds 7 factors for the days 0 ... 6 after the run's start, "
             "normalised to mean 1. Each number may be the name of a parameter being estimated.")
        .def(
            "__call__",
            [](const ModelSimulation& s, double t_start, double t_end, const calib::EVarManager<calib::EFloat64>& set,
               const py::object& times, bool bounds) {
                // The times are converted here, while the lock is held, so that the native part of
                // call works on C++ values alone.
                return call(s, t_start, t_end, set, observed_times(times), bounds);
            },
            py::arg("t_start"), py::arg("t_end"), py::arg("params"), py::pos_only(), py::kw_only(),
            py::arg("times") = py::none(), py::arg("bounds") = false,
            "(times, values) as lists of floats: the run from t_start until t_end is covered (a fixed step runs "
            "until a step lands at or after t_end), one value per observed series and time point, a flow as its "
            "total since t_start. With times (ascending, from t_start to t_end): the values at those times as an "
            "estimation fits them, flows as counts between consecutive times. bounds=True (with times, which may "
            "then be EFloat64): both lists as EFloat64, the values with the bounds an estimation computes for them. "
            "ValueError when params lacks a named parameter, or for flows without times.")
        .def("parameter_names", &ModelSimulation::parameter_names,
             "The names of the parameters the simulation reads, in order of first use.")
        .def(py::pickle([](const ModelSimulation& s) { return state_of(s); }, &from_state));
}
