#pragma once
// Signals sent to the process (Ctrl-C, a termination request, a timer) held
// back on a thread. A host with signal handlers, such as an interpreter, runs
// them on its own thread between batches; held back on the threads that
// simulate, they wait there instead of breaking into a set. Signals that a
// thread raises itself (a fault, an abort) and the profilers' timers are
// never held.
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#define CALIB_HOLDS_SIGNALS 1
#endif

namespace calib {

#if defined(CALIB_HOLDS_SIGNALS)

inline sigset_t process_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int raised_by_the_thread : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&set, raised_by_the_thread);
    sigdelset(&set, SIGPROF);
    sigdelset(&set, SIGVTALRM);
    return set;
}

// For the lifetime of the object, on the thread that made it; a signal that
// arrives meanwhile is delivered when it ends.
class HeldSignals {
public:
    HeldSignals() {
        const sigset_t set = process_signals();
        held_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
    }
    ~HeldSignals() {
        if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t saved_;
    bool held_ = false;
};

#else

class HeldSignals {
public:
    HeldSignals() = default;
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
};

#endif

}  // namespace calib
