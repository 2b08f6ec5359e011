#pragma once
// Writes a run's state files on one thread of the run while the run computes
// its next step: formatting and the file system cost about as much as a small
// grid's step. One file at a time and in order; a run hands over the next
// state only once the last one is written, so no file follows a failed one,
// and the failure (any exception of the writer) is raised on the run's own
// thread at that hand-over or at flush(). The thread lives no longer than the
// object, which the run owns. It pays only for steps that take about as long
// as a file: a run of cheap steps waits at every hand-over and loses the
// threads' wake-ups (an explicit run on the 11 x 11 grid: 0.22-0.27 against
// 0.14-0.22 ms a file), so such runs write on the run's thread (beside_steps
// false), as does a run for which no thread can be started.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "solvers/output_writer.hpp"

namespace meshwork::epi {

class BackgroundWriter {
public:
    using Writer = OutputWriter<std::vector<double>, double>;

    BackgroundWriter(Writer& writer, std::string folder, bool beside_steps)
        : writer_(writer), folder_(std::move(folder)), in_caller_(!beside_steps) {}
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // After flush() nothing is in hand; a run that unwinds has the file in
    // hand finished, and its own exception wins over that file's failure.
    ~BackgroundWriter() {
        if (!thread_.joinable()) return;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [&] { return !pending_; });
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

    // Waits for the file in hand, raises its failure, then hands over u
    // (copied) to be written as folder + file_name.
    void write(std::string file_name, const std::vector<double>& u, double t) {
        flush();
        if (!started()) {
            writer_.write(folder_, file_name, u, t);
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            state_.assign(u.begin(), u.end());
            file_name_ = std::move(file_name);
            time_ = t;
            pending_ = true;
        }
        work_.notify_one();
    }

    // Returns once every handed file is written; raises the first failure.
    void flush() {
        if (!thread_.joinable()) return;
        std::exception_ptr failure;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [&] { return !pending_; });
            failure = std::exchange(failure_, nullptr);
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    Writer& writer_;
    const std::string folder_;
    std::mutex mutex_;
    std::condition_variable work_, idle_;
    // Guarded by mutex_; state_, file_name_ and time_ belong to the thread
    // while pending_.
    std::vector<double> state_;
    std::string file_name_;
    double time_ = 0.0;
    bool pending_ = false;
    bool stopping_ = false;
    bool in_caller_;
    std::exception_ptr failure_;
    std::thread thread_;  // last: started after everything it reads

    bool started() {
        if (thread_.joinable()) return true;
        if (in_caller_) return false;
        try {
            thread_ = std::thread([this] { serve(); });
            return true;
        } catch (const std::system_error&) {
            in_caller_ = true;
            return false;
        }
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return pending_ || stopping_; });
            if (!pending_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                writer_.write(folder_, file_name_, state_, time_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            pending_ = false;
            idle_.notify_one();
        }
    }
};

}  // namespace meshwork::epi
