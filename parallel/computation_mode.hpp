#pragma once
// Threaded evaluation of a batch of parameter sets: the sets are simulated on
// threads of this process, then tailored to the observed time points on the
// calling thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/config.hpp"
#include "console/console_sink.hpp"
#include "console/console_wait.hpp"
#include "numbers/e_var_manager.hpp"
#include "console/run_stop.hpp"
#include "data/tailor_series.hpp"
#include "parallel/thread_choice.hpp"
#include "parallel/worker_pool.hpp"

namespace calib {

// Writes the failure of parameter set set_index to the error console in one
// piece; the mutex keeps the messages of several workers from interleaving.
// Whatever the worker threw carries its whole text: a failure that came from
// the interpreter was turned into text where it was caught.
inline void report_worker_failure(std::size_t set_index, std::exception_ptr& failure) noexcept {
    static std::mutex console;
    std::string message;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "an unknown exception";
        }
        message = "Error in the simulation function for parameter set " + std::to_string(set_index) + ": " +
                  message + "\n";
    } catch (...) {  // out of memory for the text: the error slot still tells
    }
    failure = nullptr;
    const std::lock_guard<std::mutex> lock(console);
    console_err() << message;
}

// The unit of work run on the threads: (t_start, t_end, set, times to fill,
// values to fill, error slot).
template <class T>
using WorkerFunctionOf =
    std::function<void(double, double, const EVarManager<T>&, std::vector<T>&, std::vector<T>&, ErrorCode&)>;
using WorkerFunction = WorkerFunctionOf<EFloat64>;

// How a batch is spread over the threads. Slot k belongs to thread k.
struct BatchPlan {
    std::vector<std::uint64_t> block_sizes;  // one entry per set; entry k: the sets of thread k, 0 if unused
    std::vector<std::size_t> block_starts;   // one entry per thread to start: the index of its first set
};

// One thread per set up to the thread count, beyond it contiguous blocks whose
// sizes differ by at most one, larger blocks first. A count that is not
// positive (the platform could not tell) means one thread.
inline BatchPlan plan_batch(std::size_t n_sets, int thread_count) {
    const std::size_t threads = thread_count > 0 ? static_cast<std::size_t>(thread_count) : 1;
    BatchPlan plan;
    plan.block_sizes.assign(n_sets, 0);
    if (n_sets <= threads) {
        for (std::size_t i = 0; i < n_sets; ++i) {
            plan.block_sizes[i] = 1;
            plan.block_starts.push_back(i);
        }
        return plan;
    }
    const std::size_t base = n_sets / threads, rest = n_sets - base * threads;
    for (std::size_t k = 0, first = 0; k < threads; ++k) {
        plan.block_sizes[k] = base + (k < rest ? 1 : 0);
        plan.block_starts.push_back(first);
        first += plan.block_sizes[k];
    }
    return plan;
}

// Tailoring done by the workers right after their simulations, against a
// snapshot of the target times, so that the calling thread's pass in batch
// order mostly just takes the results. A set's tailoring depends on the
// targets only through their first time, which an earlier set's tailoring
// may have moved: a result is taken only when that time is still the
// snapshot's bit for bit, and it then moves it as the calling thread would
// have. Anything that would print a message is left to the calling thread,
// which tailors such sets itself, in order.
class TailoredAhead {
public:
    void reset(std::size_t n_sets, const std::vector<EFloat64>& targets, int value_count) {
        targets_ = targets;
        value_count_ = value_count;
        done_.assign(n_sets, 0);
        direct_.assign(n_sets, 0);
        series_.assign(n_sets, {});
        first_after_.assign(n_sets, EFloat64());
    }

    // On a worker: set i's series against the snapshot; the source keeps
    // its first time, so a later tailoring of it starts from the same data.
    void tailor(std::size_t i, std::vector<EFloat64>& source_times, const std::vector<EFloat64>& source_values) {
        if (targets_.empty() || source_times.empty()) return;
        std::vector<EFloat64> targets = targets_;
        const EFloat64 first_source = source_times.front();
        std::ostringstream quiet;
        const bool ok =
            tailor_series(source_times, source_values, targets, value_count_, series_[i], quiet, quiet);
        source_times.front() = first_source;
        if (!ok || quiet.tellp() > 0) {
            series_[i].clear();
            return;
        }
        first_after_[i] = targets.front();
        done_[i] = 1;
    }

    // On a worker: set i simulated straight at the snapshot's targets by
    // direct (see ComputationMode::direct); false leaves it to the task.
    template <class Direct, class Set>
    bool simulate_direct(std::size_t i, const Direct& direct, double t_start, const Set& set) {
        if (targets_.empty() || !direct(t_start, set, targets_, value_count_, series_[i], first_after_[i]))
            return false;
        done_[i] = 1;
        direct_[i] = 1;
        return true;
    }

    // On the calling thread: set i's series as simulated elsewhere straight
    // at the snapshot's targets from t_start (the batch's first target), as
    // simulate_direct would have left it.
    void give(std::size_t i, std::vector<EFloat64>&& series, double t_start) {
        if (targets_.empty() || series.size() != static_cast<std::size_t>(value_count_)) return;
        series_[i] = std::move(series);
        first_after_[i] = targets_.front().value == t_start ? EFloat64(t_start) : targets_.front();
        done_[i] = 1;
        direct_[i] = 1;
    }

    // On the calling thread, in batch order: true when set i's result stands
    // for the current targets; it is then moved into out and the targets
    // are moved on.
    bool take(std::size_t i, std::vector<EFloat64>& targets, std::vector<EFloat64>& out) {
        if (i >= done_.size() || !done_[i] || targets.empty()) return false;
        // A set simulated straight at the targets from their first time does
        // not read that time's bounds: the tailoring makes it the point.
        const bool same = direct_[i] ? targets.front().value == targets_.front().value
                                     : same_bits(targets.front(), targets_.front());
        if (!same) return false;
        out = std::move(series_[i]);
        targets.front() = first_after_[i];
        return true;
    }

private:
    static bool same_bits(const EFloat64& a, const EFloat64& b) {
        return std::memcmp(&a.value, &b.value, sizeof a.value) == 0 && std::memcmp(&a.low, &b.low, sizeof a.low) == 0 &&
               std::memcmp(&a.high, &b.high, sizeof a.high) == 0;
    }

    std::vector<EFloat64> targets_;
    int value_count_ = 0;
    std::vector<char> done_, direct_;
    std::vector<std::vector<EFloat64>> series_;
    std::vector<EFloat64> first_after_;
};

// The fewest threads that claim n_sets in as many rounds as `used` threads
// would: 40 sets take 3 rounds on 15 threads as on 14, so a 15th thread
// would not shorten the batch, only keep one more core busy, polling for
// the next batch when its sets are done, on a machine whose cores may
// share their host's time.
inline std::size_t claiming_threads(std::size_t n_sets, int used) {
    const std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(std::max(used, 1)), n_sets);
    if (most == 0) return 0;
    const std::size_t rounds = (n_sets + most - 1) / most;
    return (n_sets + rounds - 1) / rounds;
}

template <ConfigComputation C, ConfigOutput O, class Eval, class T>
class ComputationMode;

// Eval provides target_times and target_value_count (the tailoring's inputs).
template <class Eval, class T>
class ComputationMode<ConfigComputation::Local, ConfigOutput::Direct, Eval, T> {
public:
    using Worker = WorkerFunctionOf<T>;
    using Batch = std::vector<EVarManager<T>>;
    using SeriesList = std::vector<std::vector<T>>;

    // Simulates a whole batch elsewhere (an executor of other processes or
    // machines) instead of on the threads: fills times, values and one error
    // slot per set and returns true, or returns false to leave the batch to
    // the threads. targets: the observed times; a set simulated straight at
    // them (as direct does) is marked in tailored, its values then being the
    // tailored series.
    using BatchRunner = std::function<bool(double, double, const Batch&, const std::vector<T>&, SeriesList&,
                                           SeriesList&, std::vector<ErrorCode>&, std::vector<char>&)>;

    int thread_count = 0;
    Eval* owner = nullptr;
    Worker task;
    BatchRunner remote;  // empty: always the threads
    // Simulates a set straight at the observed times, in place of task and
    // the tailoring, for simulations that observe while they step: (t_start,
    // set, targets, value count, tailored series, first target as the
    // tailoring leaves it) -> false to leave the set to them. Empty: task.
    using DirectTask = std::function<bool(double, const EVarManager<T>&, const std::vector<T>&, int,
                                          std::vector<T>&, T&)>;
    DirectTask direct;
    ThreadChoice thread_choice;  // adaptive for simulations that take turns on a host lock
    // How the sets reach the threads. Blocks: thread k simulates block k of
    // plan_batch. Claimed: every thread takes the next set not yet taken
    // from a shared counter, so that a slow or descheduled core holds back
    // only the set it runs, not a whole block; each set's result still goes
    // to its own slot, so results do not depend on who simulated what, and
    // the messages name the set.
    enum class Spread { Blocks, Claimed };
    Spread spread = Spread::Blocks;
    // What the calling thread simulates itself instead of waiting for the
    // workers. Simulations that never enter the host: the last block of
    // every batch (or, claimed, sets like any worker), so that n threads
    // keep n cores busy, not n + 1. Those that call into the host: a batch's
    // only block, since one thread then has nobody to hand the host's lock
    // to; it runs inside caller_scope (the host's interrupt is held back
    // there, so that it ends the batch as it does when workers simulate, not
    // a set).
    enum class CallerPart { None, OnlyBlock, LastBlock };
    CallerPart caller_part = CallerPart::None;
    void (*caller_scope)(const std::function<void()>& work) = [](const std::function<void()>& work) { work(); };
    // The seconds the calling thread has spent so far computing in calls of
    // the host made without its lock (the host's own counter, per thread).
    // Set for simulations that call the host: every thread of a batch then
    // measures how long its sets held the lock, which the adaptive thread
    // choice reads.
    double (*host_unlocked_seconds)() = nullptr;

    ComputationMode(Eval* owning_evaluation, Worker worker, int threads)
        : thread_count(threads), owner(owning_evaluation), task(std::move(worker)) {
        if (thread_count <= 0) report_and_wait("ComputationMode error: Threadcount less than zero");
    }

    // Simulates every set with task and returns the tailored series in batch
    // order. Any failure (simulation or tailoring) sets error to
    // ComputationError; only the failing sets' entries stay empty. A task that
    // calls into an interpreter must not find its lock held by the caller
    // (see LockPolicy).
    SeriesList run_batch(double t_start, double t_end, const Batch& batch, ErrorCode& error) {
        error = ErrorCode::NoError;
        const std::size_t n = batch.size();
        std::vector<ErrorCode> slots(n, ErrorCode::NoError);
        SeriesList times(n), values(n);
        // Before either path: tailor_all asks it for every set of this batch.
        ahead_.reset(n, owner->target_times, owner->target_value_count);
        if (remote) {
            std::vector<char> tailored(n, 0);
            if (remote(t_start, t_end, batch, owner->target_times, times, values, slots, tailored)) {
                for (std::size_t i = 0; i < n; ++i)
                    if (tailored[i] && slots[i] == ErrorCode::NoError) ahead_.give(i, std::move(values[i]), t_start);
                return tailor_all(plan_batch(n, static_cast<int>(n)), times, values, slots, error);  // a slot per set
            }
        }
        const int used = thread_choice.choose(thread_count);
        stopping_ = false;
        stop_ = nullptr;
        const auto started = std::chrono::steady_clock::now();
        const BatchClock clock = spread == Spread::Claimed ? simulate_claimed(used, t_start, t_end, batch, times, values, slots)
                                                           : simulate_blocks(plan_batch(n, used), t_start, t_end, batch,
                                                                             times, values, slots);
        thread_choice.record(used, thread_count, n,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                             clock);
        if (stop_) std::rethrow_exception(std::exchange(stop_, nullptr));
        return tailor_all(spread == Spread::Claimed ? plan_batch(n, static_cast<int>(n)) : plan_batch(n, used), times,
                          values, slots, error);
    }

    // A thread's block: the sets first to first + count - 1, each with its own
    // error slot, so that one failure costs only its own set; after a
    // RunStopped no block starts another set.
    void run_block(Worker worker, double t_start, double t_end, const Batch& batch, SeriesList& times,
                   SeriesList& values, std::vector<ErrorCode>& slots, int first, int count) {
        if (count < 1) return;
        for (int index = first; index < first + count && !stopping_; ++index)
            run_set(worker, t_start, t_end, batch, times, values, slots, static_cast<std::size_t>(index));
    }

    // Set i into its slots. Nothing leaves it: whatever the worker throws
    // becomes ComputationError in the slot, except RunStopped, which is kept
    // for run_batch to throw once every thread has returned.
    void run_set(Worker& worker, double t_start, double t_end, const Batch& batch, SeriesList& times,
                 SeriesList& values, std::vector<ErrorCode>& slots, std::size_t i) {
        std::exception_ptr failure;
        try {
            if (!(direct && ahead_.simulate_direct(i, direct, t_start, batch[i])))
                worker(t_start, t_end, batch[i], times[i], values[i], slots[i]);
        } catch (const RunStopped&) {
            keep_stop(std::current_exception());
            slots[i] = ErrorCode::ComputationError;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            slots[i] = ErrorCode::ComputationError;
            report_worker_failure(i, failure);
        } else if (slots[i] == ErrorCode::NoError) {
            ahead_.tailor(i, times[i], values[i]);
        }
    }

private:
    // Persistent threads: block k of every batch runs on worker k.
    WorkerPool pool_;
    TailoredAhead ahead_;
    // The first RunStopped of the batch; the flag lets the other blocks see it.
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::exception_ptr stop_;

    // Runs work on this thread and adds to clock how long it held the host's
    // lock (its processor time less what the host ran without the lock) and
    // how long the host computed without it. Without the host's counter or
    // a thread clock the clock stays unknown (NaN).
    void timed(BatchClock& clock, const std::function<void()>& work) const {
        if (!host_unlocked_seconds) return work();
        const double cpu = thread_cpu_seconds(), unlocked = host_unlocked_seconds();
        work();
        const double unlocked_now = host_unlocked_seconds() - unlocked;
        clock.locked += std::max((thread_cpu_seconds() - cpu) - unlocked_now, 0.0);
        clock.unlocked += unlocked_now;
    }

    // The sum of the threads' clocks; NaN where none was measured.
    static BatchClock total(const std::vector<BatchClock>& clocks) {
        BatchClock sum{0.0, 0.0};
        for (const BatchClock& c : clocks) {
            sum.locked += c.locked;
            sum.unlocked += c.unlocked;
        }
        return sum;
    }

    void keep_stop(std::exception_ptr stop) {
        const std::lock_guard<std::mutex> lock(stop_mutex_);
        if (!stop_) stop_ = std::move(stop);
        stopping_ = true;
    }

    BatchClock simulate_blocks(const BatchPlan& plan, double t_start, double t_end, const Batch& batch,
                               SeriesList& times, SeriesList& values, std::vector<ErrorCode>& slots) {
        const std::size_t blocks = plan.block_starts.size();
        std::vector<BatchClock> clocks(blocks, BatchClock{0.0, 0.0});
        const std::function<void(std::size_t)> block = [&](std::size_t k) {
            timed(clocks[k], [&] {
                run_block(task, t_start, t_end, batch, times, values, slots, static_cast<int>(plan.block_starts[k]),
                          static_cast<int>(plan.block_sizes[k]));
            });
        };
        if (blocks == 1 && caller_part == CallerPart::OnlyBlock)
            caller_scope([&] { block(0); });
        else
            pool_.run(blocks, block, caller_part == CallerPart::LastBlock);
        return host_unlocked_seconds ? total(clocks) : BatchClock{};
    }

    // Up to `used` threads (the caller among them where it takes a part),
    // as many as the batch's rounds need (claiming_threads), claim the sets
    // one at a time, in batch order.
    BatchClock simulate_claimed(int used, double t_start, double t_end, const Batch& batch, SeriesList& times,
                                SeriesList& values, std::vector<ErrorCode>& slots) {
        const std::size_t threads = claiming_threads(batch.size(), used);
        std::vector<BatchClock> clocks(threads, BatchClock{0.0, 0.0});
        std::atomic<std::size_t> next{0};
        const std::function<void(std::size_t)> claim = [&](std::size_t k) {
            timed(clocks[k], [&] {
                for (std::size_t i; !stopping_ && (i = next.fetch_add(1, std::memory_order_relaxed)) < batch.size();)
                    run_set(task, t_start, t_end, batch, times, values, slots, i);
            });
        };
        // Every thread claims until no set is left, so a worker that has not
        // started by the time the calling thread ran out of sets would find
        // none: the batch does not wait for it to be scheduled.
        if (threads == 1 && caller_part == CallerPart::OnlyBlock)
            caller_scope([&] { claim(0); });
        else
            pool_.run(threads, claim, caller_part == CallerPart::LastBlock, WorkerPool::Needed::Helpers);
        return host_unlocked_seconds ? total(clocks) : BatchClock{};
    }

    // Every set that was simulated is tailored; a failed set keeps an empty
    // entry and marks the batch with ComputationError. The messages name the
    // slot k: the set, or with blocks the thread's block.
    SeriesList tailor_all(const BatchPlan& plan, SeriesList& times, const SeriesList& values,
                          const std::vector<ErrorCode>& slots, ErrorCode& error) {
        SeriesList result(times.size());
        for (std::size_t k = 0, m = 0; k < plan.block_starts.size(); ++k) {
            bool reported = false;
            for (std::uint64_t s = 0; s < plan.block_sizes[k]; ++s, ++m) {
                if (slots[m] != ErrorCode::NoError) {
                    if (!reported) console_err() << "Error computing at least one evaluation (id " << k << ")\n";
                    reported = true;
                    error = ErrorCode::ComputationError;
                } else if (!ahead_.take(m, owner->target_times, result[m]) &&
                           !tailor_series(times[m], values[m], *owner, result[m])) {
                    console_err() << "Error tailoring the data of at least one computed evaluation (id " << k << ")\n";
                    result[m].clear();  // an incomplete series must not pass for a result
                    error = ErrorCode::ComputationError;
                }
            }
        }
        return result;
    }
};

}  // namespace calib
