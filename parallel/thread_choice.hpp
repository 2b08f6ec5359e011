#pragma once
// How many threads a batch of a lock-bound simulation should use. Calls of a
// Python function take turns on the interpreter lock, so for a function whose
// own Python work outweighs what it runs without the lock, more threads only
// add hand-overs between cores. The choice is measured, not guessed, and
// measured while threaded: every batch starts at the requested count, and
// its threads tell how long their calls held the lock (their processor time
// less what the host reports as run without it; waiting, for a program, a
// file or the lock itself, holds nothing) and how long the host computed
// without it. A lock that was free for much of the batch cannot have held
// the threads back: the count stays, with no other count ever tried. A lock
// that was busy nearly all the time, with too little known work beside it
// for the threads to share, moves the batches to the calling thread; from
// then on the faster way per set is kept, the slower one tried again now and
// then, less often while the tries confirm the choice.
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

// What the threads of a batch measured, summed over them: the seconds their
// calls held the host's lock, and those the host computed without it. NaN:
// not known (no host counter, or no thread clock).
struct BatchClock {
    double locked = std::numeric_limits<double>::quiet_NaN();
    double unlocked = std::numeric_limits<double>::quiet_NaN();
};

class ThreadChoice {
public:
    bool adaptive = false;  // off: every batch uses the requested count

    int choose(int requested) const {
        if (!adaptive || requested <= 1 || requested != requested_ || !lock_bound_) return requested;
        if (std::isnan(per_set_single_)) return 1;
        // Both known: the faster, with the other tried again at the end of each period.
        const bool probe = since_probe_ + 1 >= period_;
        return single_wins() != probe ? 1 : requested;
    }

    // A batch of n sets took seconds with used of requested threads, whose
    // calls measured clock.
    void record(int used, int requested, std::size_t n, double seconds, const BatchClock& clock = BatchClock{}) {
        if (!adaptive || requested <= 1 || n == 0 || !(seconds > 0.0)) return;
        if (requested != requested_) {  // a new count: measure it afresh
            requested_ = requested;
            per_set_full_ = per_set_single_ = std::numeric_limits<double>::quiet_NaN();
            lock_bound_ = false;
            period_ = first_period;
            since_probe_ = 0;
        }
        const bool were_known = lock_bound_ && !std::isnan(per_set_full_) && !std::isnan(per_set_single_);
        const bool single_won = single_wins();
        const double per_set = seconds / static_cast<double>(n);
        if (used == 1) {
            per_set_single_ = per_set;
        } else {
            per_set_full_ = per_set;
            lock_bound_ = bound_by_lock(seconds, clock);
            if (!lock_bound_) {  // threads stay; a later turn of the lock measures the single thread afresh
                per_set_single_ = std::numeric_limits<double>::quiet_NaN();
                return;
            }
        }
        if (!were_known) return;
        if (since_probe_ + 1 < period_) {
            ++since_probe_;
            return;
        }
        // A try that confirms the choice makes the next one come later.
        since_probe_ = 0;
        period_ = single_wins() == single_won ? std::min(2 * period_, last_period) : first_period;
    }

    // The share of the last threaded batch's time that the lock was held
    // (1: busy all the time; NaN: not measured).
    double last_busy_share() const { return busy_share_; }

private:
    // Batches between two tries of the slower count: it doubles while the
    // tries confirm the choice.
    static constexpr int first_period = 8;
    static constexpr int last_period = 64;
    // Below this share of the batch's time held, the lock had room to spare:
    // the threads were not waiting on it. Beyond it they may have been
    // (the share reads low on a busy machine, where a holder loses its core
    // now and then), unless the work they did beside it promises this much
    // over one thread (one thread would do the locked and the unlocked work
    // one after the other); the single thread is then measured. Taking a
    // free lock for a busy one costs a measured batch and rare tries; the
    // other way round would keep threads that are slower than one for good.
    static constexpr double free_lock_share = 0.25;
    static constexpr double worthwhile_gain = 2.5;

    // Threads on a busy lock must beat the single thread by a fifth to be
    // kept (batches differ in cost, so one comparison is rough): their
    // hand-overs cost more as the machine gets busier, while one
    // thread is never slower than on one CPU.
    static constexpr double threads_margin = 0.8;

    bool single_wins() const { return !(per_set_full_ < threads_margin * per_set_single_); }

    // NaN comparisons are false: an unmeasured lock is taken as bound, and
    // the single thread is then measured beside the count.
    bool bound_by_lock(double seconds, const BatchClock& clock) {
        busy_share_ = clock.locked / seconds;
        if (busy_share_ < free_lock_share) return false;
        return !((clock.locked + clock.unlocked) / seconds >= worthwhile_gain);
    }

    int requested_ = 0;
    int period_ = first_period;
    int since_probe_ = 0;
    bool lock_bound_ = false;
    double busy_share_ = std::numeric_limits<double>::quiet_NaN();
    double per_set_full_ = std::numeric_limits<double>::quiet_NaN();
    double per_set_single_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace calib
