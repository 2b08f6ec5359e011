#include "python/python_adapter.hpp"

#include <pybind11/eval.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <pthread.h>
#include <signal.h>

#include "parallel/computation_mode.hpp"
#include "console/console_sink.hpp"
#include "console/run_stop.hpp"

namespace py = pybind11;
using calib::EFloat64;

namespace python_adapter {

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

namespace {

void release_if_held(const std::function<void()>& work) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        const py::gil_scoped_release unlocked;
        work();
    } else {
        work();
    }
}

const char* const shape_rule =
    "simulation function must return (times, values), two sequences of floats or EFloat64 (lists, tuples or 1-D "
    "numpy arrays)";

[[noreturn]] void shape_error(const std::string& what) {
    throw std::invalid_argument(std::string(shape_rule) + "; " + what);
}


// A 1-D buffer of doubles read in place; false when the object offers none
// (the caller then reads it item by item).
bool read_double_buffer(py::handle object, const char* which, Series& out) {
    if (!PyObject_CheckBuffer(object.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    const char* format = view.format ? view.format : "B";
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    const bool doubles = std::strcmp(format, "d") == 0 && view.itemsize == sizeof(double);
    if (view.ndim != 1) shape_error(std::string(which) + " has " + std::to_string(view.ndim) + " dimensions");
    if (!doubles) return false;
    const auto n = static_cast<std::size_t>(view.shape[0]);
    out.reserve(n);
    const char* base = static_cast<const char*>(view.buf);
    for (std::size_t i = 0; i < n; ++i) {
        double x;
        std::memcpy(&x, base + static_cast<Py_ssize_t>(i) * view.strides[0], sizeof x);
        out.emplace_back(x);
    }
    return true;
}

EFloat64 read_item(PyObject* item, const char* which, std::size_t index) {
    if (PyFloat_Check(item)) return EFloat64(PyFloat_AS_DOUBLE(item));
    if (py::isinstance<EFloat64>(py::handle(item))) return py::handle(item).cast<const EFloat64&>();
    if (PyLong_Check(item) && !PyBool_Check(item)) {
        const double x = PyLong_AsDouble(item);
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return EFloat64(x);
    }
    shape_error("item " + std::to_string(index) + " of " + which + " is a " + type_name(item));
}

Series convert_series(py::handle object, const char* which) {
    if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr()))
        shape_error(std::string(which) + " is a " + type_name(object));
    Series out;
    if (read_double_buffer(object, which, out)) return out;
    if (!PySequence_Check(object.ptr())) shape_error(std::string(which) + " is a " + type_name(object));
    // Lists and tuples are read in place; other sequences are copied into a list first.
    const py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(object.ptr(), "not a sequence"));
    if (!items) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr()));
    PyObject** item = PySequence_Fast_ITEMS(items.ptr());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(read_item(item[i], which, i));
    return out;
}

// Holds the callable; lets it go with the lock held, whichever thread drops the last copy.
struct CallableRelease {
    void operator()(py::object* callable) const {
        const py::gil_scoped_acquire lock;
        delete callable;
    }
};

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

void install_console_sink() {
    calib::console_sink().write = write_through_python;
    calib::console_sink().out_is_terminal = stdout_is_terminal;
}

const calib::LockPolicy& interpreter_lock() {
    static const calib::LockPolicy policy{&release_if_held};
    return policy;
}

std::pair<Series, Series> convert_result(py::handle result) {
    if (PyUnicode_Check(result.ptr()) || PyBytes_Check(result.ptr()) || !PySequence_Check(result.ptr()))
        shape_error("got a " + type_name(result));
    const Py_ssize_t n = PySequence_Size(result.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) shape_error("got a sequence of " + std::to_string(n) + " items");
    const py::object times = py::reinterpret_steal<py::object>(PySequence_GetItem(result.ptr(), 0));
    if (!times) throw py::error_already_set();
    const py::object values = py::reinterpret_steal<py::object>(PySequence_GetItem(result.ptr(), 1));
    if (!values) throw py::error_already_set();
    return {convert_series(times, "times"), convert_series(values, "values")};
}

Failure classify_failure(const py::error_already_set& error) {
    const py::object broken = py::module_::import("concurrent.futures").attr("BrokenExecutor");
    const Failure::Kind kind = py::isinstance(error.value(), broken) ? Failure::Kind::ExecutorBroken
                               : error.matches(PyExc_Exception)       ? Failure::Kind::SetFailed
                                                                      : Failure::Kind::StopRun;
    return {kind, error.what()};  // type, message and traceback
}

namespace {

volatile std::sig_atomic_t interrupt_arrived = 0;

// Python's own C handler of SIGINT, as the module found it at load; null
// when SIGINT was not Python's then.
PyOS_sighandler_t python_interrupt_handler = nullptr;

extern "C" void hold_interrupt(int) { interrupt_arrived = 1; }

// Batches held at once (runs on several threads) and SIGINT's action before
// the first: the last to end puts it back.
std::mutex held_mutex;
int held_count = 0;
struct sigaction python_action;

// SIGINT's action now, when it is the plain handler `handler`.
std::optional<struct sigaction> sigint_action_of(void (*handler)(int)) {
    struct sigaction current {};
    if (handler == nullptr || sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != handler)
        return std::nullopt;
    return current;
}

bool hold_interrupts() {
    const std::lock_guard<std::mutex> lock(held_mutex);
    if (held_count == 0) {
        const std::optional<struct sigaction> current = sigint_action_of(python_interrupt_handler);
        if (!current) return false;
        struct sigaction held {};
        held.sa_handler = hold_interrupt;
        sigemptyset(&held.sa_mask);
        held.sa_flags = current->sa_flags;
        interrupt_arrived = 0;
        if (sigaction(SIGINT, &held, nullptr) != 0) return false;
        python_action = *current;
    }
    ++held_count;
    return true;
}

// Python's action back, unless somebody (the user's function, through the
// signal module) has set SIGINT's meanwhile: theirs then stays.
void restore_python_action() {
    if (sigint_action_of(hold_interrupt)) sigaction(SIGINT, &python_action, nullptr);
}

void release_interrupts() {
    const std::lock_guard<std::mutex> lock(held_mutex);
    if (--held_count > 0) return;
    restore_python_action();
    // Python's own handler would have done this on its arrival.
    if (interrupt_arrived) PyErr_SetInterrupt();
}

// A child forked while a batch held Ctrl-C (the user's function started a
// process) would keep it held for good.
extern "C" void restore_in_child() {
    if (held_count == 0) return;
    held_count = 0;
    restore_python_action();
}

}  // namespace

void note_interrupt_handler() {
    const PyOS_sighandler_t handler = PyOS_getsig(SIGINT);
    if (handler == SIG_DFL || handler == SIG_IGN || handler == SIG_ERR) return;
    python_interrupt_handler = handler;
    pthread_atfork(nullptr, nullptr, restore_in_child);
}

void with_interrupt_held(const std::function<void()>& work) {
    if (!hold_interrupts()) return work();
    struct Release {
        ~Release() { release_interrupts(); }
    } release;
    work();
}

calib::SimulationFunction simulation_function(py::object callable) {
    const std::shared_ptr<py::object> held(new py::object(std::move(callable)), CallableRelease());
    return [held](double t_start, double t_end, calib::EVarManager<EFloat64> set) -> std::pair<Series, Series> {
        const py::gil_scoped_acquire lock;
        try {
            const py::object result = (*held)(t_start, t_end, std::move(set));
            return convert_result(result);
        } catch (const py::error_already_set& error) {
            Failure failure = classify_failure(error);
            // Kept whole to be raised again for the caller of run.
            if (failure.kind == Failure::Kind::StopRun)
                throw calib::RunStopped(failure.text, std::make_exception_ptr(error));
            // Thrown as text, so that the Python error is dropped here, with the lock.
            throw std::runtime_error(std::move(failure.text));
        }
    };
}

// Only touched with the lock held.
struct ExecutorBatch::Link {
    py::object simulate;
    py::object executor;
    std::size_t chunk_size = 0;  // 0: chosen per batch
};

namespace {

// How often the waiting thread looks at signals, so that Ctrl-C is seen in
// time also when the executor's wait does not wake for it.
constexpr double signal_check_seconds = 0.1;

// Tasks per worker and batch when the chunks are chosen: enough that a
// worker that finishes early takes another, few enough that an engine's
// cost per task is spread over several sets.
constexpr std::size_t tasks_per_worker = 2;

// The task of a chunk of sets: a module-level Python function, so that every
// executor pickles it by name. Failures stay per set; a BaseException ends
// the task (it asks the worker's program to end). And how many tasks an
// executor runs at once, where it tells (0 where not): a Dask client's
// executor through its client, the standard pools by their worker count.
const char* const executor_tasks_source = R"(
def _simulate_sets(simulate, t_start, t_end, sets):
    """One task for several parameter sets: per set (True, result) or (False, the exception)."""
    out = []
    for params in sets:
        try:
            out.append((True, simulate(t_start, t_end, params)))
        except Exception as error:
            out.append((False, error))
    return out

def _executor_workers(executor):
    """How many tasks the executor runs at once: 0 where it does not tell."""
    try:
        client = getattr(executor, "_client", None)
        if client is not None and callable(getattr(client, "nthreads", None)):
            return sum(client.nthreads().values())
        workers = getattr(executor, "_max_workers", 0)
        return workers if isinstance(workers, int) and workers > 0 else 0
    except Exception:
        return 0  # one set per task; the submission reports what is wrong
)";

// Sets per task for a batch of n_sets when the user left it to us: about
// tasks_per_worker tasks per worker, one set per task where the executor
// does not say how many workers it has.
std::size_t chosen_chunk(const py::object& executor, std::size_t n_sets) {
    const std::size_t workers = py::module_::import("morvane").attr("_executor_workers")(executor).cast<std::size_t>();
    if (workers == 0) return 1;
    const std::size_t tasks = workers * tasks_per_worker;
    return std::max<std::size_t>(1, (n_sets + tasks - 1) / tasks);
}

std::string describe(py::handle exception) {
    return type_name(exception) + ": " + py::str(exception).cast<std::string>();
}

void cancel(const py::list& submitted) {
    for (const py::handle future : submitted) future.attr("cancel")();
}

// One task per chunk_size sets, in batch order. A refused submission (an
// executor shut down, or broken before) fails the run before any of the
// batch is simulated.
py::list submit_all(const py::object& executor, const py::object& simulate,
                    std::size_t chunk_size, double t_start, double t_end, const std::vector<ExecutorBatch::Set>& batch) {
    py::list submitted;
    const py::object submit = executor.attr("submit");
    const py::object chunk_task = py::module_::import("morvane").attr("_simulate_sets");
    try {
        for (std::size_t first = 0; first < batch.size(); first += chunk_size) {
            if (chunk_size == 1) {
                submitted.append(submit(simulate, t_start, t_end, py::cast(batch[first])));
                continue;
            }
            py::list sets;
            for (std::size_t i = first; i < std::min(batch.size(), first + chunk_size); ++i) sets.append(batch[i]);
            submitted.append(submit(chunk_task, simulate, t_start, t_end, sets));
        }
    } catch (const py::error_already_set& e) {
        cancel(submitted);
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        throw std::runtime_error("EpidemicsEvaluation: the executor refused the batch: " + describe(e.value()));
    }
    return submitted;
}

// The executor's wait gives up the lock while it blocks. Ctrl-C, or any
// other error while waiting, cancels whatever has not started.
void wait_all(const py::list& submitted) {
    const py::object wait = py::module_::import("concurrent.futures").attr("wait");
    py::object pending = py::set(submitted);
    try {
        while (py::len(pending) > 0) {
            pending = wait(pending, py::arg("timeout") = signal_check_seconds).attr("not_done");
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    } catch (...) {
        cancel(submitted);
        throw;
    }
}

// What became of one set: what its simulation returned, or what was raised
// (by the simulation, the executor or its engine) instead.
struct Outcome {
    py::object result;
    py::object raised;
};

// Per set, in batch order. A task that failed as a whole (cancelled, lost
// with its worker) fails every set it carried.
std::vector<Outcome> outcomes(const py::list& submitted, std::size_t n_sets, std::size_t chunk_size) {
    std::vector<Outcome> out;
    out.reserve(n_sets);
    for (const py::handle future : submitted) {
        const std::size_t count = std::min(chunk_size, n_sets - out.size());
        py::object raised = future.attr("cancelled")().cast<bool>()
                                ? py::module_::import("concurrent.futures").attr("CancelledError")("the task was cancelled")
                                : future.attr("exception")();
        if (!raised.is_none()) {
            out.insert(out.end(), count, Outcome{py::none(), raised});
        } else if (chunk_size == 1) {
            out.push_back(Outcome{future.attr("result")(), py::none()});
        } else {
            for (const py::handle item : future.attr("result")()) {
                const py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
                out.push_back(entry[0].cast<bool>() ? Outcome{entry[1], py::none()} : Outcome{py::none(), entry[1]});
            }
        }
    }
    return out;
}

// How one set failed; for a stop, also what to throw for it.
struct SetFailure {
    Failure failure;
    std::exception_ptr stop;
};

// The series of one set, or how it failed.
std::optional<SetFailure> collect_one(const Outcome& outcome, Series& times, Series& values) {
    try {
        if (!outcome.raised.is_none()) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(outcome.raised.ptr())), outcome.raised.ptr());
            throw py::error_already_set();
        }
        auto series = convert_result(outcome.result);
        times = std::move(series.first);
        values = std::move(series.second);
        return std::nullopt;
    } catch (const py::error_already_set& error) {
        Failure failure = classify_failure(error);
        std::exception_ptr stop;
        if (failure.kind == Failure::Kind::StopRun)
            stop = std::make_exception_ptr(calib::RunStopped(failure.text, std::make_exception_ptr(error)));
        return SetFailure{std::move(failure), stop};
    } catch (const std::exception& error) {
        return SetFailure{{Failure::Kind::SetFailed, error.what()}, nullptr};
    }
}

}  // namespace

void register_executor_tasks(py::module_& m) {
    py::exec(executor_tasks_source, m.attr("__dict__"));
    m.attr("_simulate_sets").attr("__module__") = "morvane";
    m.attr("_executor_workers").attr("__module__") = "morvane";
}

ExecutorBatch::ExecutorBatch(py::object simulate)
    : link_(new Link{std::move(simulate), py::none()}, [](Link* link) {
          const py::gil_scoped_acquire lock;
          delete link;
      }) {}

void ExecutorBatch::set_executor(py::object executor, std::size_t chunk_size) {
    link_->executor = std::move(executor);
    link_->chunk_size = chunk_size;
}

bool ExecutorBatch::has_executor() const { return !link_->executor.is_none(); }

// Results in batch order. A broken executor fails every task it held; the
// run stops once the whole batch is in, with the first such cause.
bool ExecutorBatch::operator()(double t_start, double t_end, const std::vector<Set>& batch, SeriesList& times,
                               SeriesList& values, std::vector<calib::ErrorCode>& slots) const {
    const py::gil_scoped_acquire lock;
    if (!has_executor()) return false;
    const std::size_t chunk = link_->chunk_size ? link_->chunk_size : chosen_chunk(link_->executor, batch.size());
    const py::list submitted = submit_all(link_->executor, link_->simulate, chunk, t_start, t_end, batch);
    wait_all(submitted);
    const std::vector<Outcome> per_set = outcomes(submitted, batch.size(), chunk);
    std::string broken;
    std::exception_ptr stop;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::optional<SetFailure> failed = collect_one(per_set[i], times[i], values[i]);
        if (!failed) continue;
        slots[i] = calib::ErrorCode::ComputationError;
        const Failure& failure = failed->failure;
        if (failure.kind == Failure::Kind::ExecutorBroken) {
            if (broken.empty()) broken = failure.text;
        } else if (failure.kind == Failure::Kind::StopRun) {
            if (!stop) stop = failed->stop;
        } else {
            std::exception_ptr reported = std::make_exception_ptr(std::runtime_error(failure.text));
            calib::report_worker_failure(i, reported);
        }
    }
    if (!broken.empty()) throw std::runtime_error("EpidemicsEvaluation: the executor broke during a batch: " + broken);
    if (stop) std::rethrow_exception(stop);
    return true;
}

calib::InterruptCheck interrupt_check(std::exception_ptr& signal) {
    return [&signal] {
        const py::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() == 0) return false;
        signal = std::make_exception_ptr(py::error_already_set());
        return true;
    };
}

}  // namespace python_adapter
