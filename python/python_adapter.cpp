#include "python/python_adapter.hpp"

#include <pybind11/eval.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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
    double timeout = 0.0;        // seconds a batch waits for its chunks; 0: as long as they take
    bool at_observed_times = false;
};

namespace {

// How often the waiting thread looks at signals, so that Ctrl-C is seen in
// time also when the executor's wait does not wake for it.
constexpr double signal_check_seconds = 0.1;

// Tasks per worker and batch when the chunks are chosen: enough that a
// worker that finishes early takes another, few enough that an engine's
// cost per task is spread over several sets.
constexpr std::size_t tasks_per_worker = 2;

// What the chunk task returns, first item: a result without it is not one.
const char* const chunk_tag = "morvane chunk";

// The task of a chunk of sets: a module-level Python function, so that every
// executor pickles it by name. It packs each set's series into flat doubles
// on the worker, so that a chunk travels back as one buffer instead of a
// Python object per value. Failures stay per set; a BaseException ends the
// task (it asks the worker's program to end). And how many tasks an
// executor runs at once, where it tells (0 where not): a Dask client's
// executor through its client, the standard pools by their worker count.
const char* const executor_tasks_source = R"(
def _simulate_sets(simulate, t_start, t_end, sets, times=None):
    """One task for several parameter sets: ("morvane chunk", the number of sets, the series of those that
    returned packed into one buffer, {index: the exception} for those that raised). With times (a
    ModelSimulation's), each set is simulated straight at those observed times, with the values' bounds."""
    packed, raised = [], {}
    for k, params in enumerate(sets):
        try:
            result = simulate(t_start, t_end, params) if times is None else \
                simulate(t_start, t_end, params, times=times, bounds=True)
            packed.append(_pack_series(result))
        except Exception as error:
            raised[k] = error
    return "morvane chunk", len(sets), b"".join(packed), raised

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

// One series as flat doubles: each value alone where every entry's bounds
// are its value bit for bit (the common case: plain floats), else each as
// value, low, high.
bool bounds_are_values(const Series& series) {
    return std::all_of(series.begin(), series.end(), [](const EFloat64& x) {
        return std::memcmp(&x.low, &x.value, sizeof x.value) == 0 && std::memcmp(&x.high, &x.value, sizeof x.value) == 0;
    });
}

void pack_into(std::vector<double>& out, const Series& series, bool values_only) {
    for (const EFloat64& x : series) {
        out.push_back(x.value);
        if (!values_only) out.insert(out.end(), {x.low, x.high});
    }
}

// A set's (times, values) as packed: a header of 4 doubles (the two lengths,
// then per series 1 for values alone or 3 for triples), then the series.
py::bytes pack_series(py::handle result) {
    const auto series = convert_result(result);
    const bool times_alone = bounds_are_values(series.first), values_alone = bounds_are_values(series.second);
    std::vector<double> out{static_cast<double>(series.first.size()), static_cast<double>(series.second.size()),
                            times_alone ? 1.0 : 3.0, values_alone ? 1.0 : 3.0};
    out.reserve(4 + 3 * (series.first.size() + series.second.size()));
    pack_into(out, series.first, times_alone);
    pack_into(out, series.second, values_alone);
    return py::bytes(reinterpret_cast<const char*>(out.data()), static_cast<py::ssize_t>(out.size() * sizeof(double)));
}

// Reads packed doubles one by one (a bytes object's data need not be aligned).
class PackedReader {
public:
    PackedReader(const char* data, std::size_t count) : data_(data), count_(count) {}
    std::size_t left() const { return count_ - at_; }
    double next() {
        double x;
        std::memcpy(&x, data_ + at_++ * sizeof x, sizeof x);
        return x;
    }
    // A length or a width of the header: false unless a whole number within reach.
    bool size(std::size_t& out) {
        if (left() == 0) return false;
        const double x = next();
        if (!(x >= 0.0) || x > static_cast<double>(count_) || x != std::floor(x)) return false;
        out = static_cast<std::size_t>(x);
        return true;
    }
    bool series(std::size_t n, std::size_t width, Series& out) {
        if ((width != 1 && width != 3) || n > left() / width) return false;
        out.resize(n);
        for (EFloat64& x : out) {
            x.value = next();
            x.low = width == 1 ? x.value : next();
            x.high = width == 1 ? x.value : next();
        }
        return true;
    }

private:
    const char* data_;
    std::size_t count_, at_ = 0;
};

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

// One task of a batch: its sets, its future, and why the executor's answer
// cannot be used (empty while it can).
struct Chunk {
    std::size_t first = 0, count = 0;
    py::object future;
    std::string fault;
};

// Cancelling is a request; whatever a future does with it, the batch goes on.
void cancel(const Chunk& chunk) {
    if (chunk.future.is_none()) return;
    try {
        chunk.future.attr("cancel")();
    } catch (const py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

void cancel(const std::vector<Chunk>& chunks) {
    for (const Chunk& chunk : chunks) cancel(chunk);
}

// One task per chunk_size sets, in batch order. A refused submission (an
// executor shut down, or broken before) fails the run before any of the
// batch is simulated; a submission that returns no future fails its chunk.
std::vector<Chunk> submit_all(const py::object& executor, const py::object& simulate, std::size_t chunk_size,
                              double t_start, double t_end, const std::vector<ExecutorBatch::Set>& batch,
                              const py::object& times) {
    std::vector<Chunk> chunks;
    const py::object submit = executor.attr("submit");
    const py::object chunk_task = py::module_::import("morvane").attr("_simulate_sets");
    const py::object future_type = py::module_::import("concurrent.futures").attr("Future");
    try {
        for (std::size_t first = 0; first < batch.size(); first += chunk_size) {
            Chunk chunk;
            chunk.first = first;
            chunk.count = std::min(chunk_size, batch.size() - first);
            py::list sets;
            for (std::size_t i = first; i < first + chunk.count; ++i) sets.append(batch[i]);
            chunk.future = times.is_none() ? submit(chunk_task, simulate, t_start, t_end, sets)
                                           : submit(chunk_task, simulate, t_start, t_end, sets, times);
            if (!py::isinstance(chunk.future, future_type)) {
                chunk.fault = "its submit returned a " + type_name(chunk.future) + ", not a concurrent.futures.Future";
                chunk.future = py::none();
            }
            chunks.push_back(std::move(chunk));
        }
    } catch (const py::error_already_set& e) {
        cancel(chunks);
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        throw std::runtime_error("EpidemicsEvaluation: the executor refused the batch: " + describe(e.value()));
    }
    return chunks;
}

// Done, by the future's own word: finished, or cancelled (also when nobody
// told its waiters, which the executor's wait would wait for forever).
bool is_done(Chunk& chunk) {
    if (!chunk.fault.empty()) return true;
    try {
        return chunk.future.attr("done")().cast<bool>();
    } catch (const py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        chunk.fault = "its future's done() raised " + describe(e.value());
    } catch (const py::cast_error&) {
        chunk.fault = "its future's done() did not return a bool";
    }
    return true;
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// Waits for every chunk, giving up the lock while it blocks; with a
// timeout, a chunk not done that many seconds after the batch was submitted
// is cancelled and failed. Ctrl-C, or any other error while waiting, cancels
// whatever has not started.
void wait_all(std::vector<Chunk>& chunks, double timeout) {
    const py::object wait = py::module_::import("concurrent.futures").attr("wait");
    const auto started = std::chrono::steady_clock::now();
    try {
        for (;;) {
            py::list pending;
            for (Chunk& chunk : chunks)
                if (!is_done(chunk)) pending.append(chunk.future);
            if (pending.empty()) return;
            double step = signal_check_seconds;
            if (timeout > 0.0) {
                const double left =
                    timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (left <= 0.0) break;
                step = std::min(step, left);
            }
            wait(pending, py::arg("timeout") = step);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    } catch (...) {
        cancel(chunks);
        throw;
    }
    for (Chunk& chunk : chunks) {
        if (is_done(chunk)) continue;
        cancel(chunk);
        chunk.fault = "not done within the timeout of " + seconds_text(timeout) + " s; cancelled";
    }
}

// The sets of one chunk as its task answered them: per set the series, or
// what the set raised (None where it returned).
struct ChunkAnswer {
    std::vector<std::pair<Series, Series>> series;
    std::vector<py::object> raised;
};

// The chunk task's result, checked entry by entry against the chunk it
// answers; the fault when it is not what the task returns for that chunk.
std::string read_chunk(py::handle result, std::size_t count, ChunkAnswer& answer) {
    PyObject* r = result.ptr();
    if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 4)
        return "its result is a " + type_name(result) + ", not what the chunk task returns";
    PyObject* tag = PyTuple_GET_ITEM(r, 0);
    PyObject *sets = PyTuple_GET_ITEM(r, 1), *packed = PyTuple_GET_ITEM(r, 2), *raised = PyTuple_GET_ITEM(r, 3);
    if (!PyUnicode_Check(tag) || PyUnicode_CompareWithASCIIString(tag, chunk_tag) != 0)
        return "its result is not what the chunk task returns";
    if (!PyLong_CheckExact(sets) || PyLong_AsSsize_t(sets) != static_cast<Py_ssize_t>(count)) {
        PyErr_Clear();
        return "its result answers " + py::repr(sets).cast<std::string>() + " sets where the chunk has " +
               std::to_string(count);
    }
    if (!PyBytes_Check(packed) || PyBytes_GET_SIZE(packed) % static_cast<Py_ssize_t>(sizeof(double)) != 0)
        return "the series of its result are not whole doubles";
    if (!PyDict_Check(raised)) return "its result's failures are a " + type_name(raised) + ", not a dict";
    answer.raised.assign(count, py::none());
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(raised, &position, &key, &value)) {
        const Py_ssize_t k = PyLong_CheckExact(key) ? PyLong_AsSsize_t(key) : -1;
        if (k < 0 || k >= static_cast<Py_ssize_t>(count) || !PyExceptionInstance_Check(value)) {
            PyErr_Clear();
            return "its result's failures name " + py::repr(key).cast<std::string>() + " -> a " +
                   type_name(value) + ", not a set of the chunk and its exception";
        }
        answer.raised[static_cast<std::size_t>(k)] = py::reinterpret_borrow<py::object>(value);
    }
    PackedReader in(PyBytes_AS_STRING(packed), static_cast<std::size_t>(PyBytes_GET_SIZE(packed)) / sizeof(double));
    answer.series.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (!answer.raised[k].is_none()) continue;
        std::size_t n_times, n_values, times_width, values_width;
        auto& [times, values] = answer.series[k];
        if (!in.size(n_times) || !in.size(n_values) || !in.size(times_width) || !in.size(values_width) ||
            !in.series(n_times, times_width, times) || !in.series(n_values, values_width, values))
            return "its result holds fewer series than the chunk's " + std::to_string(count) + " sets, or garbled ones";
    }
    if (in.left() != 0) return "its result holds more than the series of the chunk's " + std::to_string(count) + " sets";
    return {};
}

// What the failures of a batch ask of the run: the first cause of a broken
// executor, and the first request to stop.
struct BatchFailures {
    std::string broken;
    std::exception_ptr stop;
};

void fail_set(std::size_t i, const py::object& raised, std::vector<calib::ErrorCode>& slots, BatchFailures& failures) {
    slots[i] = calib::ErrorCode::ComputationError;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    const py::error_already_set error;
    Failure failure = classify_failure(error);
    if (failure.kind == Failure::Kind::ExecutorBroken) {
        if (failures.broken.empty()) failures.broken = failure.text;
    } else if (failure.kind == Failure::Kind::StopRun) {
        if (!failures.stop)
            failures.stop = std::make_exception_ptr(calib::RunStopped(failure.text, std::make_exception_ptr(error)));
    } else {
        std::exception_ptr reported = std::make_exception_ptr(std::runtime_error(failure.text));
        calib::report_worker_failure(i, reported);
    }
}

// The executor's fault, not a set's: every set of the chunk fails, in one line.
void fail_chunk(const Chunk& chunk, SeriesList& times, SeriesList& values, std::vector<calib::ErrorCode>& slots) {
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
        times[i].clear();
        values[i].clear();
        slots[i] = calib::ErrorCode::ComputationError;
    }
    const std::string sets = chunk.count == 1 ? "set " + std::to_string(chunk.first)
                                              : "sets " + std::to_string(chunk.first) + " to " +
                                                    std::to_string(chunk.first + chunk.count - 1);
    calib::console_err() << "Error in the executor for parameter " << sets << ": " << chunk.fault << "\n";
}

// A done chunk into its sets' slots. A task that failed as a whole (its
// worker lost, its engine gave up on it) fails every set it carried, as
// that set's failure; an answer that does not fit the chunk is the
// executor's fault.
void collect_chunk(Chunk& chunk, SeriesList& times, SeriesList& values, std::vector<calib::ErrorCode>& slots,
                   BatchFailures& failures) {
    ChunkAnswer answer;
    if (chunk.fault.empty()) {
        try {
            if (chunk.future.attr("cancelled")().cast<bool>()) {
                chunk.fault = "its task was cancelled";
            } else {
                const py::object raised = chunk.future.attr("exception")(py::arg("timeout") = 0);
                if (!raised.is_none() && !PyExceptionInstance_Check(raised.ptr()))
                    chunk.fault = "its future's exception() returned a " + type_name(raised);
                else if (!raised.is_none())
                    answer.raised.assign(chunk.count, raised);
                else
                    chunk.fault = read_chunk(chunk.future.attr("result")(py::arg("timeout") = 0), chunk.count, answer);
            }
        } catch (const py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            chunk.fault = "its future raised " + describe(e.value());
        } catch (const py::cast_error&) {
            chunk.fault = "its future's cancelled() did not return a bool";
        }
    }
    if (!chunk.fault.empty()) return fail_chunk(chunk, times, values, slots);
    for (std::size_t k = 0; k < chunk.count; ++k) {
        const std::size_t i = chunk.first + k;
        if (!answer.raised[k].is_none()) {
            fail_set(i, answer.raised[k], slots, failures);
            continue;
        }
        times[i] = std::move(answer.series[k].first);
        values[i] = std::move(answer.series[k].second);
    }
}

}  // namespace

void register_executor_tasks(py::module_& m) {
    m.def("_pack_series", &pack_series, py::arg("result"),
          "A simulation's (times, values) as the flat doubles that the chunk task returns (internal).");
    py::exec(executor_tasks_source, m.attr("__dict__"));
    m.attr("_simulate_sets").attr("__module__") = "morvane";
    m.attr("_executor_workers").attr("__module__") = "morvane";
}

ExecutorBatch::ExecutorBatch(py::object simulate, bool at_observed_times)
    : link_(new Link{std::move(simulate), py::none(), 0, 0.0, at_observed_times}, [](Link* link) {
          const py::gil_scoped_acquire lock;
          delete link;
      }) {}

void ExecutorBatch::set_executor(py::object executor, std::size_t chunk_size, double timeout) {
    link_->executor = std::move(executor);
    link_->chunk_size = chunk_size;
    link_->timeout = timeout;
}

bool ExecutorBatch::has_executor() const { return !link_->executor.is_none(); }

// Results in batch order. A broken executor fails every task it held; the
// run stops once the whole batch is in, with the first such cause.
bool ExecutorBatch::operator()(double t_start, double t_end, const std::vector<Set>& batch,
                               const std::vector<calib::EFloat64>& targets, SeriesList& times, SeriesList& values,
                               std::vector<calib::ErrorCode>& slots, std::vector<char>& tailored) const {
    const py::gil_scoped_acquire lock;
    if (!has_executor()) return false;
    const std::size_t chunk = link_->chunk_size ? link_->chunk_size : chosen_chunk(link_->executor, batch.size());
    // A simulation that observes while it steps is asked straight at the
    // observed times, as on the threads; its values come back tailored.
    const bool at_targets = link_->at_observed_times && !targets.empty();
    py::object observed = py::none();
    if (at_targets) {
        py::list at;
        for (const calib::EFloat64& t : targets) at.append(py::cast(t));
        observed = std::move(at);
    }
    std::vector<Chunk> chunks = submit_all(link_->executor, link_->simulate, chunk, t_start, t_end, batch, observed);
    wait_all(chunks, link_->timeout);
    BatchFailures failures;
    for (Chunk& c : chunks) collect_chunk(c, times, values, slots, failures);
    if (!failures.broken.empty())
        throw std::runtime_error("EpidemicsEvaluation: the executor broke during a batch: " + failures.broken);
    if (failures.stop) std::rethrow_exception(failures.stop);
    if (at_targets) tailored.assign(batch.size(), 1);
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
