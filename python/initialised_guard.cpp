// Objects without a C++ value: `Cls.__new__(Cls)`, or a pickle that names
// the class and never restores a state, give an instance whose value was
// never constructed. Every bound function of the module checks its arguments
// for such an instance before it loads them, so that no method reads the
// unconstructed memory: a TypeError "<Class> was not initialised" instead.
// The check is installed once, after every class is registered, by swapping
// each function's call entry for one that checks and then calls the
// original; classes and methods added later need nothing of their own.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

#include "python/registrations.hpp"

namespace py = pybind11;
using py::detail::function_call;
using py::detail::function_record;

namespace {

using Entry = py::handle (*)(function_call&);

// The original call entry of each guarded function; filled during module
// initialisation only, read afterwards with the interpreter lock held.
std::unordered_map<const function_record*, Entry>& originals() {
    static std::unordered_map<const function_record*, Entry> entries;
    return entries;
}

bool is_bound_instance(PyObject* object) {
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base));
}

bool holds_values(PyObject* object) {
    auto* inst = reinterpret_cast<py::detail::instance*>(object);
    for (const auto& value : py::detail::values_and_holders(inst))
        if (!value.instance_registered()) return false;
    return true;
}

[[noreturn]] void not_initialised(PyObject* object) {
    const std::string name = py::str(py::type::handle_of(py::handle(object)).attr("__name__"));
    throw py::type_error(name + " was not initialised");
}

void require_initialised(PyObject* object) {
    if (is_bound_instance(object) && !holds_values(object)) not_initialised(object);
}

// Lists and tuples are looked into one level deep: parameter lists and
// bounds arrive that way and are converted element by element.
void require_initialised_argument(py::handle argument) {
    PyObject* object = argument.ptr();
    if (!object) return;
    require_initialised(object);
    if (PyList_Check(object) || PyTuple_Check(object)) {
        const py::sequence items = py::reinterpret_borrow<py::sequence>(argument);
        for (const py::handle item : items) require_initialised(item.ptr());
    }
}

py::handle guarded_entry(function_call& call) {
    // A constructor's first argument is the value being made, not an object.
    const std::size_t first = call.func.is_constructor ? 1 : 0;
    for (std::size_t i = first; i < call.args.size(); ++i) require_initialised_argument(call.args[i]);
    return originals().at(&call.func)(call);
}

function_record* record_of(py::handle function) {
    function = py::detail::get_function(function);
    if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

void guard_function(py::handle function) {
    for (function_record* rec = record_of(function); rec; rec = rec->next) {
        if (rec->impl == &guarded_entry) continue;
        originals().emplace(rec, rec->impl);
        rec->impl = &guarded_entry;
    }
}

// The class's own dictionary (its __dict__ is a read-only proxy of it).
py::dict members_of(const py::object& cls) {
    return py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
}

// A state restored into an object that already holds one would be dropped
// in silence (a second constructor call is ignored): refused instead.
void refuse_live_setstate(const py::object& cls) {
    if (!members_of(cls).contains("__setstate__")) return;
    const py::object restore = cls.attr("__setstate__");
    const std::string name = py::str(cls.attr("__name__"));
    py::cpp_function checked(
        [restore, name](const py::object& self, const py::object& state) {
            if (is_bound_instance(self.ptr()) && holds_values(self.ptr()))
                throw py::type_error(name + ".__setstate__: the object already holds a value; restore into " +
                                     name + ".__new__(" + name + ")");
            restore(self, state);
        },
        py::name("__setstate__"), py::is_method(cls), py::arg("state"), py::pos_only(),
        "Restores a pickled state into an object made by __new__; TypeError on an object that holds a value.");
    // A function named __setstate__ is taken for a constructor, which would
    // skip this check on a live object: it is an ordinary method here.
    record_of(checked)->is_constructor = false;
    py::setattr(cls, "__setstate__", checked);
}

void guard_class(const py::object& cls) {
    refuse_live_setstate(cls);
    const py::dict members = members_of(cls);
    const py::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);
    for (const auto item : members) {
        const py::handle member = item.second;
        // Its object is the one without a value; the state holds no objects.
        if (py::str(item.first).cast<std::string>() == "__setstate__") continue;
        if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
            guard_function(member.attr("__func__"));
        } else if (py::isinstance(member, property)) {
            for (const char* part : {"fget", "fset"})
                if (!member.attr(part).is_none()) guard_function(member.attr(part));
        } else {
            guard_function(member);
        }
    }
}

}  // namespace

void guard_uninitialised(py::module_& m) {
    const py::handle base = py::detail::get_internals().instance_base;
    for (const auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const py::object member = py::reinterpret_borrow<py::object>(item.second);
        if (PyType_Check(member.ptr()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(member.ptr()), reinterpret_cast<PyTypeObject*>(base.ptr())))
            guard_class(member);
        else if (PyCFunction_Check(member.ptr()))
            guard_function(member);
    }
}
