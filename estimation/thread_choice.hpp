#pragma once
// How many threads a batch of a lock-bound simulation should use. Calls of a
// Python function take turns on the interpreter lock, so for a function whose
// own Python work outweighs what it runs without the lock, more threads only
// add hand-overs between cores. The choice is measured, not guessed: the
// first batches run once at the requested count and once on one thread, each
// timed per set; the faster way is kept, and the slower one probed again now
// and then, less often while the probes confirm the choice.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace calib {

class ThreadChoice {
public:
    bool adaptive = false;  // off: every batch uses the requested count

    int choose(int requested) const {
        if (!adaptive || requested <= 1) return requested;
        if (std::isnan(per_set_full_)) return requested;
        if (std::isnan(per_set_single_)) return 1;
        // Both known: the faster, with the other probed again at the end of each period.
        const bool single_wins = per_set_single_ < per_set_full_;
        const bool probe = since_probe_ + 1 >= period_;
        return single_wins != probe ? 1 : requested;
    }

    // A batch of n sets took seconds with used of requested threads.
    void record(int used, int requested, std::size_t n, double seconds) {
        if (!adaptive || requested <= 1 || n == 0) return;
        if (requested != requested_) {  // a new count: measure it afresh
            requested_ = requested;
            per_set_full_ = per_set_single_ = std::numeric_limits<double>::quiet_NaN();
            period_ = first_period;
            since_probe_ = 0;
        }
        const bool were_known = !std::isnan(per_set_full_) && !std::isnan(per_set_single_);
        const bool single_won = per_set_single_ < per_set_full_;
        (used == 1 ? per_set_single_ : per_set_full_) = seconds / static_cast<double>(n);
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

    int requested_ = 0;
    int period_ = first_period;
    int since_probe_ = 0;
    double per_set_full_ = std::numeric_limits<double>::quiet_NaN();
    double per_set_single_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace calib
