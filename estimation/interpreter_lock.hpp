#pragma once
// The interpreter lock around batch evaluation: the workers call Python, so
// the thread that waits for them must not hold the lock, and whatever a worker
// caught from Python is released only with the lock held.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "estimation/console_sink.hpp"

namespace calib {

// Releases the interpreter lock for its lifetime if the constructing thread
// holds it, and does nothing otherwise, so that a batch started with the lock
// held cannot leave its workers waiting for it forever.
class InterpreterLockRelease {
public:
    InterpreterLockRelease() {
        if (Py_IsInitialized() && PyGILState_GetThisThreadState() != nullptr &&
            _PyThreadState_UncheckedGet() == PyGILState_GetThisThreadState())
            release_ = std::make_unique<pybind11::gil_scoped_release>();
    }

private:
    std::unique_ptr<pybind11::gil_scoped_release> release_;
};

namespace lock_detail {

inline std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const pybind11::error_already_set& e) {
        return e.what();  // the Python exception's type, message and traceback
    } catch (const pybind11::cast_error& e) {
        return std::string("its result is not a pair of sequences of EFloat64 (time points, values): ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

}  // namespace lock_detail

// Writes the failure of parameter set set_index to standard error in one piece
// and drops the captured exception. Both happen with the interpreter lock
// held: the text of a Python exception is built from Python objects, and the
// exception owns references to them. The lock also keeps the messages of
// several workers from interleaving. Call outside the catch block, so that
// failure holds the last reference to the exception.
inline void report_worker_failure(std::size_t set_index, std::exception_ptr& failure) noexcept {
    pybind11::gil_scoped_acquire lock;
    std::string message;
    try {
        message = "Error in the simulation function for parameter set " + std::to_string(set_index) + ": " +
                  lock_detail::failure_text(failure) + "\n";
    } catch (...) {  // out of memory for the text: the error slot still tells
    }
    failure = nullptr;
    console_err() << message;
}

}  // namespace calib
