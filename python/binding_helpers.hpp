#pragma once
// Registration pieces that several model classes share, with their docstrings.
#include <pybind11/pybind11.h>

#include <chrono>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "solvers/dormand_prince.hpp"

namespace docs {
inline constexpr const char* change_minimum_stepsize =
    "Set minimum_stepsize: the fixed step of run and the smallest step of run_linear_implicit (time units).";
inline constexpr const char* change_linear_implicit_tol =
    "Set the error tolerance of run_linear_implicit (acts on the squared relative error of a step).";
inline constexpr const char* change_linear_implicit_maximum_stepsize =
    "Set the largest step of run_linear_implicit (time units); it must stay above minimum_stepsize.";
inline constexpr const char* run_rk4 =
    "Integrate from t0 to tend with classical RK4 at the fixed step minimum_stepsize; returns (times, states); "
    "ValueError for a short u0, a step <= 0 or a non-finite time.";
inline constexpr const char* run_linear_implicit =
    "Integrate from t0 to tend with the linearly implicit scheme and step-size control; returns (times, states), "
    "([], []) when minimum_stepsize >= the largest step; ValueError for a short u0.";
inline constexpr const char* run_adaptive =
    "Integrate from t0 to tend with the explicit Dormand-Prince 5(4) pair and step-size control (error per "
    "step within atol + rtol*|u|); returns (times, states) of the accepted steps, ending on tend exactly; for "
    "problems that are not stiff. ValueError for a short u0, tend < t0 or a tolerance that is not positive.";
inline constexpr const char* run_adaptive_scheduled =
    "Integrate from t0 to tend with the explicit Dormand-Prince 5(4) pair and step-size control (error per "
    "step within atol + rtol*|u|), stepping onto every change time; returns (times, states) of the accepted "
    "steps, ending on tend exactly, and adds the cumulated series (one value per returned time). ValueError for "
    "short lists or u0, tend < t0 or a tolerance that is not positive.";
}  // namespace docs

// Seconds this thread has spent in the computing calls of this module
// without the interpreter lock. A batch reads it to learn how much of a
// Python simulation function's time more threads could share.
inline thread_local double unlocked_seconds_on_thread = 0.0;
inline double unlocked_seconds() { return unlocked_seconds_on_thread; }

// The interpreter lock let go of for the object's lifetime, and the time counted.
class Unlocked {
public:
    Unlocked() : start_(std::chrono::steady_clock::now()) {}
    ~Unlocked() {
        unlocked_seconds_on_thread += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    pybind11::gil_scoped_release release_;  // first: the time counted is time without the lock
    std::chrono::steady_clock::time_point start_;
};

// The mutex of a model object whose runs change it (its cumulated series);
// a copy of the object gets a mutex of its own.
struct ObjectMutex {
    ObjectMutex() = default;
    ObjectMutex(const ObjectMutex&) {}
    ObjectMutex& operator=(const ObjectMutex&) { return *this; }
    mutable std::mutex mutex;
};

// A const method of a small model, run on a copy taken with the interpreter
// lock held and computed without it: other Python threads go on meanwhile,
// and nothing they change reaches the running copy.
template <class Model, class R, class... Args>
auto unlocked_on_copy(R (Model::*method)(Args...) const) {
    return [method](const Model& self, Args... args) -> R {
        const Model copy = self;
        const Unlocked unlocked;
        return (copy.*method)(std::forward<Args>(args)...);
    };
}

// A method of a model that carries an ObjectMutex `guard`, run with the
// object's mutex and without the interpreter lock (also while it waits for
// the mutex), so that concurrent calls on one object stay whole.
template <class Self, class Base, class R, class... Args>
auto unlocked_exclusive(R (Base::*method)(Args...)) {
    return [method](Self& self, Args... args) -> R {
        const Unlocked unlocked;
        const std::lock_guard<std::mutex> lock(self.guard.mutex);
        return (self.*method)(std::forward<Args>(args)...);
    };
}

template <class Self, class Base, class R, class... Args>
auto unlocked_exclusive(R (Base::*method)(Args...) const) {
    return [method](const Self& self, Args... args) -> R {
        const Unlocked unlocked;
        const std::lock_guard<std::mutex> lock(self.guard.mutex);
        return (self.*method)(std::forward<Args>(args)...);
    };
}

template <class Model, class = void>
struct has_object_mutex : std::false_type {};
template <class Model>
struct has_object_mutex<Model, std::void_t<decltype(std::declval<Model&>().guard)>> : std::true_type {};

// A setter as registered: under the object's mutex where the model has one.
template <class Model, class Method>
auto guarded_setter(Method method) {
    if constexpr (has_object_mutex<Model>::value) return unlocked_exclusive<Model>(method);
    else return method;
}

// Every method carries its argument names, for help() and TypeErrors, and is
// positional-only, so keywords stay refused.

// A run from t0 to tend starting at state u0.
template <class Class, class Function>
Class& def_run(Class& cls, const char* name, Function&& f, const char* doc) {
    namespace py = pybind11;
    return cls.def(name, std::forward<Function>(f), py::arg("t0"), py::arg("u0"), py::arg("tend"), py::pos_only(),
                   doc);
}

// The adaptive run: t0, u0, tend positional as in every run, the tolerances
// also by keyword (new API). f(self, t0, u0, tend, tolerances).
template <class Class, class Function>
Class& def_run_adaptive(Class& cls, Function&& f, const char* doc) {
    namespace py = pybind11;
    using Model = typename Class::type;
    return cls.def(
        "run_adaptive",
        [f](Model& self, double t0, std::vector<double> u0, double tend, double rtol, double atol) {
            return f(self, t0, std::move(u0), tend, meshwork::epi::AdaptiveTolerances{rtol, atol});
        },
        py::arg("t0"), py::arg("u0"), py::arg("tend"), py::pos_only(), py::arg("rtol") = 1e-6,
        py::arg("atol") = 1e-9, doc);
}

// A function of the state u at time t (the right-hand side, the Jacobian).
template <class Class, class Function>
Class& def_at_state(Class& cls, const char* name, Function&& f, const char* doc) {
    namespace py = pybind11;
    return cls.def(name, std::forward<Function>(f), py::arg("u"), py::arg("t"), py::pos_only(), doc);
}

// The three step-setting methods, in the order the ODE models register them.
template <class Class>
Class& def_step_settings(Class& cls) {
    using Model = typename Class::type;
    namespace py = pybind11;
    cls.def("change_minimum_stepsize", guarded_setter<Model>(&Model::change_minimum_stepsize),
            py::arg("minimum_stepsize"), py::pos_only(), docs::change_minimum_stepsize)
        .def("change_linear_implicit_tol", guarded_setter<Model>(&Model::change_linear_implicit_tol),
             py::arg("linear_implicit_tol"), py::pos_only(), docs::change_linear_implicit_tol)
        .def("change_linear_implicit_maximum_stepsize",
             guarded_setter<Model>(&Model::change_linear_implicit_maximum_stepsize),
             py::arg("linear_implicit_maximum_stepsize"), py::pos_only(),
             docs::change_linear_implicit_maximum_stepsize);
    return cls;
}

// A str as UTF-8; a str without one (it holds a lone surrogate) is a
// ValueError that names where it was given, not a cast error.
inline std::string utf8_text(pybind11::handle text, const std::string& where) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        throw pybind11::value_error(where + " is not valid text (it holds a character, such as a lone surrogate, "
                                            "that UTF-8 cannot encode): " + std::string(pybind11::repr(text)));
    }
    return std::string(data, static_cast<std::size_t>(size));
}
