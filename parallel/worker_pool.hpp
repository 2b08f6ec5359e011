#pragma once
// Threads that live as long as their owner and run one batch after another,
// so that a batch does not pay for starting and joining its threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "console/console_sink.hpp"
#include "parallel/hardware_threads.hpp"

namespace calib {

namespace pool_detail {

// A few microseconds of waiting that keep the core: no system call, no
// scheduler decision.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    for (int k = 0; k < 32; ++k) _mm_pause();
#elif defined(__aarch64__)
    for (int k = 0; k < 32; ++k) asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// The state of the current batch in one word, so that a late worker's entry
// and the caller's closing cannot cross: the batch's number, whether its
// workers were counted in when it was posted, whether it is closed to
// workers that have not entered, and the workers still inside.
struct BatchWord {
    static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 31;
    static constexpr std::uint64_t counted_bit = std::uint64_t{1} << 30;
    static constexpr std::uint64_t count_mask = counted_bit - 1;
    static std::uint64_t make(std::uint32_t batch, bool counted, std::uint64_t inside) {
        return (std::uint64_t{batch} << 32) | (counted ? counted_bit : 0) | inside;
    }
    static std::uint32_t batch(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
    static bool counted(std::uint64_t w) { return (w & counted_bit) != 0; }
    static bool closed(std::uint64_t w) { return (w & closed_bit) != 0; }
    static std::uint64_t inside(std::uint64_t w) { return w & count_mask; }
};

// Sleeping until a 32-bit word changes, and waking its sleepers: on Linux
// the kernel's futex on the word itself, so that each sleeper is woken
// alone, with no lock that all the woken would then take in turn (each
// hand-over of a contended lock is another wake-up); elsewhere one lock and
// condition variable for all words. wait may return early: callers check.
class Sleeper {
public:
    void wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
#if defined(__linux__)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return word.load(std::memory_order_seq_cst) != seen; });
#endif
    }
    void wake(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
        (void)word;
        { const std::lock_guard<std::mutex> lock(mutex_); }
        changed_.notify_all();
#endif
    }

private:
#if !defined(__linux__)
    std::mutex mutex_;
    std::condition_variable changed_;
#endif
};

// How long one thread polls for what it waits for before it sleeps: twice
// what its recent waits lasted, each counted up to the longest poll, within
// [shortest, longest]. After a long pause (the caller's own work between
// runs) it polls the longest once, then its patience follows the batches
// again within a few of them.
class Patience {
public:
    std::chrono::microseconds poll() const {
        const double seconds = std::min(std::max(2.0 * typical_, shortest), longest);
        return std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    }
    void waited(double seconds) { typical_ = 0.5 * typical_ + 0.5 * std::min(seconds, longest); }

private:
    static constexpr double shortest = 0.3e-3, longest = 10e-3;  // seconds
    double typical_ = 1e-3;
};

}  // namespace pool_detail

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        if (!crew_) return;
        if (owner_pid_ == ::getpid()) crew_->stop();
        else (void)crew_.release();  // a forked child's copy: no threads to stop
    }

    // Which tasks must run. Every: task k runs for every k < count. Helpers:
    // the tasks share out work that any of them can do (the calling thread's
    // task among them), so a worker that has not started its task by the
    // time the calling thread's task has returned is not waited for and
    // skips it; only the tasks that started are waited for.
    enum class Needed { Every, Helpers };

    // Runs task(k) for k < count, task k on worker k, and returns when all
    // that must run have finished. Tasks for which no thread can be had run
    // on the calling thread afterwards. With caller_works the calling thread
    // takes the last task itself instead of waiting idle for a worker to run
    // it, so count tasks keep count threads busy, not count + 1. task must
    // not throw.
    void run(std::size_t count, const std::function<void(std::size_t)>& task, bool caller_works = false,
             Needed needed = Needed::Every) {
        if (count == 0) return;
        current_crew().run(count, task, caller_works ? count - 1 : count,
                           needed == Needed::Helpers && caller_works);
    }

    std::size_t size() const { return crew_ ? crew_->workers.size() : 0; }

private:
    using Task = std::function<void(std::size_t)>;

    // What one worker is handed, in its own line of memory: a batch is
    // posted to exactly the workers it uses, and posting, taking and
    // finishing touch no line that another worker polls.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> posted{0};  // the number of the last batch posted to this worker
        std::atomic<const Task*> task{nullptr};  // stored before posted
        std::atomic<bool> retire{false};         // the worker ends instead
        std::atomic<bool> asleep{false};         // the worker sleeps on posted, or is about to
    };

    // The threads and everything they wait on.
    struct Crew {
        std::vector<std::thread> workers;
        std::vector<std::unique_ptr<Slot>> slots;  // one per worker; a worker keeps a pointer to its own
        pool_detail::Sleeper sleeper;
        alignas(64) std::atomic<std::uint64_t> word{0};  // pool_detail::BatchWord
        std::uint32_t batch = 0;                         // the caller's count of batches
        std::atomic<std::uint32_t> finished{0};          // raised whenever a batch's last worker is done
        std::atomic<bool> caller_asleep{false};          // the caller sleeps on finished, or is about to
        std::atomic<bool> stopping{false};
        std::atomic<bool> crowded{false};  // more threads than CPUs: see await
        pool_detail::Patience caller_patience;
        std::size_t most = SIZE_MAX;  // the workers there can be, once the system refused one

        // An idle thread polls before it sleeps, for about twice as long as
        // its recent waits lasted (see Patience): batches that follow each
        // other closely, with the last sets of a batch and the optimizer's
        // work in between, then find their workers awake. A thread that
        // sleeps is woken by a system call, its virtual processor having
        // gone idle (a tenth of a millisecond on a quiet host, up to a
        // scheduler tick on a busy one), and the scheduler tends to put a
        // woken thread beside its waker, on a core already in use. A
        // sleeping worker is woken alone (see Sleeper), and a claimed batch
        // does not wait for one that wakes late. The poll pauses the core
        // and yields it every hundred microseconds or so, so that another
        // thread waiting for this core gets it (a yield on every round, a
        // system call each time, made the system time grow with the thread
        // count). With more threads than CPUs a poll would only take
        // processors from the threads that work: they sleep at once.
        void set_crowded() {
            const std::size_t cpus = available_thread_count > 0 ? static_cast<std::size_t>(available_thread_count) : 1;
            crowded.store(workers.size() + 1 > cpus, std::memory_order_relaxed);
        }

        // Waits until done(): polls for the thread's patience, then sleep()s
        // (which returns once done()); the wait teaches the patience.
        template <class Done, class Sleep>
        void await(Done done, pool_detail::Patience& patience, Sleep sleep) const {
            if (done()) return patience.waited(0.0);
            const auto start = std::chrono::steady_clock::now();
            if (!(!crowded.load(std::memory_order_relaxed) && poll(done, start + patience.poll()))) sleep();
            patience.waited(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }

        template <class Done>
        static bool poll(Done done, std::chrono::steady_clock::time_point until) {
            for (unsigned round = 1;; ++round) {
                if (round % 32 == 0) std::this_thread::yield();
                else pool_detail::relax();
                if (done()) return true;
                if (std::chrono::steady_clock::now() >= until) return false;
            }
        }

        // Tasks from `to_workers` on (and any no worker could be had for)
        // run here. helpers: see Needed::Helpers.
        void run(std::size_t wanted, const Task& job, std::size_t to_workers, bool helpers) {
            using W = pool_detail::BatchWord;
            const std::size_t started = grow(to_workers);
            ++batch;
            word.store(W::make(batch, !helpers, helpers ? 0 : started), std::memory_order_seq_cst);
            for (std::size_t k = 0; k < started; ++k) post(*slots[k], &job, batch);
            for (std::size_t k = started; k < wanted; ++k) job(k);
            if (helpers) word.fetch_or(W::closed_bit, std::memory_order_seq_cst);
            const auto done = [this] { return W::inside(word.load(std::memory_order_seq_cst)) == 0; };
            // The caller says it sleeps before it looks at the count a last
            // time; the last worker lowers the count before it looks whether
            // the caller sleeps: one of the two sees the other.
            await(done, caller_patience, [&] {
                caller_asleep.store(true, std::memory_order_seq_cst);
                for (std::uint32_t seen = finished.load(std::memory_order_seq_cst); !done();
                     seen = finished.load(std::memory_order_seq_cst))
                    sleeper.wait(finished, seen);
                caller_asleep.store(false, std::memory_order_relaxed);
            });
        }

        // Hands batch b's task to a worker, waking it if it sleeps (it says
        // so before it looks at its slot a last time; this looks after
        // posting).
        void post(Slot& slot, const Task* job, std::uint32_t b) {
            slot.task.store(job, std::memory_order_release);
            slot.posted.store(b, std::memory_order_seq_cst);
            if (slot.asleep.load(std::memory_order_seq_cst)) sleeper.wake(slot.posted);
        }

        // Starts workers until there are `wanted`; returns how many of them
        // there are. Where the system refuses a thread (its limit, or no
        // memory for the stack), a quarter of those started end again, so
        // that what they free leaves room for the others' first needs (the
        // C library's per-thread data, which it cannot fail gracefully to
        // get); the batches make do with the rest, and say so once.
        std::size_t grow(std::size_t wanted) {
            while (workers.size() < std::min(wanted, most)) {
                try {
                    slots.push_back(std::make_unique<Slot>());
                    workers.emplace_back(&Crew::work, this, workers.size(), slots.back().get());
                } catch (...) {
                    slots.resize(workers.size());
                    shrink(workers.size() - workers.size() / 4);
                    most = workers.size();  // not tried again: each try would cost another quarter
                    console_err() << "Warning: only " << most << " of " << wanted
                                  << " worker threads could be started; batches run on those\n";
                    break;
                }
            }
            set_crowded();
            return std::min(wanted, workers.size());
        }

        // Ends the workers from `keep` on.
        void shrink(std::size_t keep) {
            for (std::size_t k = keep; k < workers.size(); ++k) {
                slots[k]->retire.store(true, std::memory_order_relaxed);
                post(*slots[k], nullptr, slots[k]->posted.load(std::memory_order_relaxed) + 1);
            }
            for (std::size_t k = keep; k < workers.size(); ++k) workers[k].join();
            workers.resize(std::min(keep, workers.size()));
            slots.resize(workers.size());
        }

        // Waits for the next batch posted to this worker; false: end.
        bool next(Slot& slot, std::uint32_t& seen, pool_detail::Patience& patience) {
            const auto ready = [&] {
                return slot.posted.load(std::memory_order_seq_cst) != seen || stopping.load(std::memory_order_relaxed);
            };
            await(ready, patience, [&] {
                slot.asleep.store(true, std::memory_order_seq_cst);
                while (!ready()) sleeper.wait(slot.posted, seen);
                slot.asleep.store(false, std::memory_order_relaxed);
            });
            if (stopping.load(std::memory_order_relaxed) || slot.retire.load(std::memory_order_relaxed)) return false;
            seen = slot.posted.load(std::memory_order_acquire);
            return true;
        }

        // True when this worker is to run its task of batch b: always where
        // the workers were counted in; helpers enter only while the batch is
        // still open (a later batch, or a closed one, is not theirs).
        bool enter(std::uint32_t b) {
            using W = pool_detail::BatchWord;
            std::uint64_t w = word.load(std::memory_order_seq_cst);
            if (W::batch(w) != b) return false;
            if (W::counted(w)) return true;
            while (W::batch(w) == b && !W::closed(w))
                if (word.compare_exchange_weak(w, w + 1, std::memory_order_seq_cst)) return true;
            return false;
        }

        void work(std::size_t index, Slot* slot) {
#if defined(__linux__)
            // Named so that top -H, a profiler or a debugger tells them apart from the caller.
            pthread_setname_np(pthread_self(), "morvane-worker");
#endif
            std::uint32_t seen = 0;
            pool_detail::Patience patience;
            while (next(*slot, seen, patience)) {
                const Task* job = slot->task.load(std::memory_order_acquire);
                if (!enter(seen)) continue;
                (*job)(index);
                if (pool_detail::BatchWord::inside(word.fetch_sub(1, std::memory_order_seq_cst)) == 1) {
                    finished.fetch_add(1, std::memory_order_seq_cst);
                    if (caller_asleep.load(std::memory_order_seq_cst)) sleeper.wake(finished);
                }
            }
        }

        void stop() {
            stopping.store(true, std::memory_order_seq_cst);
            for (auto& slot : slots) post(*slot, nullptr, slot->posted.load(std::memory_order_relaxed) + 1);
            for (auto& worker : workers) worker.join();
            workers.clear();
            slots.clear();
        }
    };

    // A forked child has none of the parent's threads, and their handles,
    // mutex and condition variables are unusable there: the old crew is put
    // aside for good and the child gets a new one.
    Crew& current_crew() {
        if (crew_ && owner_pid_ != ::getpid()) (void)crew_.release();
        if (!crew_) {
            crew_ = std::make_unique<Crew>();
            owner_pid_ = ::getpid();
        }
        return *crew_;
    }

    std::unique_ptr<Crew> crew_;
    pid_t owner_pid_ = 0;
};

}  // namespace calib
