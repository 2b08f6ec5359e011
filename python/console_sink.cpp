// The estimation's console text through Python's sys.stdout / sys.stderr, so
// that capsys, contextlib.redirect_stdout and notebooks see it.
#include <pybind11/pybind11.h>

#include <string>

#include "estimation/console_sink.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;

namespace {

// Borrowed; null when Python has none (None, deleted, or an interpreter on
// its way out).
PyObject* python_stream(calib::ConsoleStream stream) {
    PyObject* object = PySys_GetObject(stream == calib::ConsoleStream::Out ? "stdout" : "stderr");
    return object == Py_None ? nullptr : object;
}

bool interpreter_running() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// Written and flushed at once, so the text keeps its place among the
// caller's own prints. An exception of the stream is dropped: output errors
// do not stop an estimation. Bytes that are not UTF-8 (a path) are replaced.
void write_through_python(calib::ConsoleStream stream, const std::string& text) {
    if (!interpreter_running()) return calib::write_to_standard_stream(stream, text);
    py::gil_scoped_acquire lock;
    py::error_scope pending;  // a Python error being handled elsewhere stays untouched
    PyObject* target = python_stream(stream);
    if (target == nullptr) return calib::write_to_standard_stream(stream, text);
    try {
        py::handle out(target);
        out.attr("write")(py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
        out.attr("flush")();
    } catch (const py::error_already_set& e) {
        // Python ran a pending Ctrl-C handler inside write: arm it again for
        // the run's own check between iterations.
        if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    }
}

bool stdout_is_terminal() {
    if (!interpreter_running()) return false;
    py::gil_scoped_acquire lock;
    py::error_scope pending;
    PyObject* target = python_stream(calib::ConsoleStream::Out);
    if (target == nullptr) return false;
    try {
        return py::handle(target).attr("isatty")().cast<bool>();
    } catch (const py::error_already_set&) {
        return false;
    } catch (const py::cast_error&) {
        return false;
    }
}

}  // namespace

void register_console_sink(py::module_& /*m*/) {
    calib::console_sink().write = write_through_python;
    calib::console_sink().out_is_terminal = stdout_is_terminal;
}
