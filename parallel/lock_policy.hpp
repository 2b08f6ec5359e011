#pragma once
// What a batch needs from the program that embeds it. An interpreter with a
// global lock must let go of it while the workers run, or workers that call
// back into it would wait forever; a plain C++ caller needs nothing. The
// binding supplies its policy, so this code never sees the interpreter.
#include <functional>

namespace calib {

struct LockPolicy {
    // Runs work with the calling thread's hold on the host's lock released
    // (if it holds it) and taken back afterwards, also when work throws.
    void (*run_released)(const std::function<void()>& work) = [](const std::function<void()>& work) { work(); };
};

// The policy of callers that hold no host lock.
inline const LockPolicy& no_host_lock() {
    static const LockPolicy none;
    return none;
}

}  // namespace calib
