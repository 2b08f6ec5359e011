#pragma once
// How many threads a batch of a lock-bound simulation should use. Calls of a
// Python function take turns on the interpreter lock, so for a function whose
// own Python work outweighs what it runs without the lock, more threads only
// add hand-overs between cores. The choice is measured, not guessed: the
// first batch runs on one thread, which also tells what share of its time
// the calls held the lock (their processor time less what the host reports
// as run without it; waiting, for a program or a file, holds nothing). When
// that share leaves the requested count too little to gain, batches stay on
// one thread and the count is tried only now and then. Otherwise the next
// batch runs at the requested count, the faster way per set is kept, and the
// slower one probed again now and then, less often while the probes confirm
// the choice.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__unix__) || defined(__APPLE__)
#include <time.h>
#endif

namespace calib {

// Processor seconds the calling thread has used; NaN where the platform has
// no such clock (the choice then measures every count instead).
inline double thread_cpu_seconds() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0)
        return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
#endif
    return std::numeric_limits<double>::quiet_NaN();
}

class ThreadChoice {
public:
    bool adaptive = false;  // off: every batch uses the requested count

    int choose(int requested) const {
        if (!adaptive || requested <= 1) return requested;
        if (requested != requested_ || std::isnan(per_set_single_)) return 1;
        if (hopeless(requested)) return since_probe_ + 1 >= last_period ? requested : 1;
        if (std::isnan(per_set_full_)) return requested;
        // Both known: the faster, with the other probed again at the end of each period.
        const bool single_wins = per_set_single_ < per_set_full_;
        const bool probe = since_probe_ + 1 >= period_;
        return single_wins != probe ? 1 : requested;
    }

    // A batch of n sets took seconds with used of requested threads; its
    // calls held the host's lock for locked_seconds (NaN: not known).
    void record(int used, int requested, std::size_t n, double seconds,
                double locked_seconds = std::numeric_limits<double>::quiet_NaN()) {
        if (!adaptive || requested <= 1 || n == 0) return;
        if (requested != requested_) {  // a new count: measure it afresh
            requested_ = requested;
            per_set_full_ = per_set_single_ = std::numeric_limits<double>::quiet_NaN();
            locked_share_ = std::numeric_limits<double>::quiet_NaN();
            period_ = first_period;
            since_probe_ = 0;
        }
        const bool was_hopeless = !std::isnan(per_set_single_) && hopeless(requested);
        const bool were_known = !std::isnan(per_set_full_) && !std::isnan(per_set_single_);
        const bool single_won = per_set_single_ < per_set_full_;
        if (used == 1) {
            per_set_single_ = seconds / static_cast<double>(n);
            locked_share_ = seconds > 0.0 ? std::clamp(locked_seconds / seconds, 0.0, 1.0)
                                          : std::numeric_limits<double>::quiet_NaN();
        } else {
            per_set_full_ = seconds / static_cast<double>(n);
        }
        if (was_hopeless) {
            since_probe_ = used == 1 ? since_probe_ + 1 : 0;
            return;
        }
        if (!were_known) return;
        if (since_probe_ + 1 < period_) {
            ++since_probe_;
            return;
        }
        // A probe that confirms the choice makes the next one come later.
        since_probe_ = 0;
        const bool single_wins = per_set_single_ < per_set_full_;
        period_ = single_wins == single_won ? std::min(2 * period_, last_period) : first_period;
    }

private:
    // Batches between two probes of the slower count: it doubles while the
    // probes confirm the choice.
    static constexpr int first_period = 8;
    static constexpr int last_period = 64;
    // The least gain that the share of time without the lock must promise
    // before the requested count is measured: three quarters of the count,
    // at most 3 x. Below it the hand-overs of the lock between cores eat the
    // gain (calls that spend half their time in a solver without the lock,
    // promising 1.9 x on 8 cores, gain nothing there).
    static constexpr double worthwhile_share = 0.75;
    static constexpr double worthwhile_gain = 3.0;

    // Even if everything done without the lock ran in parallel, the
    // requested count could not gain enough, and no measurement says otherwise.
    // (NaN comparisons are false: an unknown share is never hopeless.)
    bool hopeless(int requested) const {
        if (per_set_full_ < per_set_single_ || !(locked_share_ >= 0.0)) return false;
        const double bound = 1.0 / (locked_share_ + (1.0 - locked_share_) / static_cast<double>(requested));
        return bound < std::min(worthwhile_gain, worthwhile_share * static_cast<double>(requested));
    }

    int requested_ = 0;
    int period_ = first_period;
    int since_probe_ = 0;
    double per_set_full_ = std::numeric_limits<double>::quiet_NaN();
    double per_set_single_ = std::numeric_limits<double>::quiet_NaN();
    double locked_share_ = std::numeric_limits<double>::quiet_NaN();  // of the last batch on one thread
};

}  // namespace calib
