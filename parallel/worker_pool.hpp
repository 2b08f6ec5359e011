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

#include "console/console_sink.hpp"

namespace calib {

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

    // Runs task(k) for every k < count, task k on worker k, and returns when
    // all have finished. Tasks for which no thread can be had run on the
    // calling thread afterwards. With caller_works the calling thread takes
    // the last task itself instead of waiting idle for a worker to run it,
    // so count tasks keep count threads busy, not count + 1. task must not
    // throw.
    void run(std::size_t count, const std::function<void(std::size_t)>& task, bool caller_works = false) {
        if (count == 0) return;
        current_crew().run(count, task, caller_works ? count - 1 : count);
    }

    std::size_t size() const { return crew_ ? crew_->threads.size() : 0; }

private:
    // The threads and everything they wait on.
    struct Crew {
        std::vector<std::thread> threads;
        std::mutex mutex;
        std::condition_variable wake, done;
        const std::function<void(std::size_t)>* task = nullptr;
        std::size_t count = 0;
        // Changed only with the mutex held (the condition variables need
        // that); atomic so that a spin can poll them without it.
        std::atomic<std::size_t> unfinished{0};
        std::atomic<std::uint64_t> generation{0};
        bool stopping = false;
        std::size_t most = SIZE_MAX;  // the workers there can be, once the system refused one
        std::size_t first_retired = SIZE_MAX;  // workers from this index on end

        // Polls done() for up to about half a millisecond, yielding the processor:
        // long enough to span the optimizer's own work between two batches, so
        // that on a virtual machine an idle core is not put to sleep and woken
        // again (which costs about as much as a simulation) for every batch.
        template <class Done>
        static void spin_until(Done done) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
            while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }

        // Tasks from `to_workers` on (and any no worker could be had for) run here.
        void run(std::size_t wanted, const std::function<void(std::size_t)>& job, std::size_t to_workers) {
            const std::size_t started = grow(to_workers);
            {
                std::lock_guard<std::mutex> lock(mutex);
                task = &job;
                count = started;
                unfinished = started;
                ++generation;
            }
            wake.notify_all();
            for (std::size_t k = started; k < wanted; ++k) job(k);
            spin_until([this] { return unfinished == 0; });
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [this] { return unfinished == 0; });
            task = nullptr;
        }

        // Starts workers until there are `wanted`; returns how many of them
        // there are. Where the system refuses a thread (its limit, or no
        // memory for the stack), a quarter of those started end again, so
        // that what they free leaves room for the others' first needs (the
        // C library's per-thread data, which it cannot fail gracefully to
        // get); the batches make do with the rest, and say so once.
        std::size_t grow(std::size_t wanted) {
            while (threads.size() < std::min(wanted, most)) {
                try {
                    threads.emplace_back(&Crew::work, this, threads.size());
                } catch (...) {
                    shrink(threads.size() - threads.size() / 4);
                    most = threads.size();  // not tried again: each try would cost another quarter
                    console_err() << "Warning: only " << most << " of " << wanted
                                  << " worker threads could be started; batches run on those\n";
                    break;
                }
            }
            return std::min(wanted, threads.size());
        }

        // Ends the workers from `keep` on.
        void shrink(std::size_t keep) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                first_retired = keep;
                count = 0;  // the others wake to no task
                ++generation;
            }
            wake.notify_all();
            for (std::size_t k = keep; k < threads.size(); ++k) threads[k].join();
            threads.resize(std::min(keep, threads.size()));
            const std::lock_guard<std::mutex> lock(mutex);
            first_retired = SIZE_MAX;
        }

        void work(std::size_t index) {
#if defined(__linux__)
            // Named so that top -H, a profiler or a debugger tells them apart from the caller.
            pthread_setname_np(pthread_self(), "morvane-worker");
#endif
            std::uint64_t seen = 0;
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                // Batches of an estimation follow each other closely: a short
                // spin catches the next one without the cost of a wake-up.
                lock.unlock();
                spin_until([&] { return generation != seen; });
                lock.lock();
                wake.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping || index >= first_retired) return;
                seen = generation;
                if (index >= count) continue;
                const auto* job = task;
                lock.unlock();
                (*job)(index);
                lock.lock();
                if (--unfinished == 0) done.notify_all();
            }
        }

        void stop() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            wake.notify_all();
            for (auto& thread : threads) thread.join();
            threads.clear();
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
