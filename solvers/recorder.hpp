#pragma once
// Where a run puts its states, for the explicit loops and the implicit solver
// alike: into the series the run returns, or each into its own state file
// (folder + prefix + step number + ".txt") through a writer, for costly steps
// on a thread of the run beside them (BackgroundWriter): a run calls flush()
// before it returns, which raises a file's failure.
#include <cmath>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "solvers/background_writer.hpp"
#include "solvers/output_writer.hpp"
#include "solvers/result_series.hpp"

namespace meshwork::epi {

class Recorder {
public:
    using Writer = OutputWriter<std::vector<double>, double>;

    static Recorder in_memory() { return Recorder(); }

    // A null writer writes nothing; announce prints "Writing to file" before
    // every stepped state's file; beside_steps writes each file on a thread
    // while the run computes its next step (for steps as costly as a file).
    static Recorder to_files(Writer* writer, std::string folder, std::string prefix, bool announce = false,
                             bool beside_steps = false) {
        Recorder r;
        r.files_ = true;
        if (writer)
            r.file_writer_ = std::make_unique<BackgroundWriter>(*writer, std::move(folder), beside_steps);
        r.prefix_ = std::move(prefix);
        r.announce_ = announce;
        return r;
    }

    bool to_files() const { return files_; }

    // Returns once every state handed so far is in its file; raises the
    // first file's failure (OutputFileError).
    void flush() {
        if (file_writer_) file_writer_->flush();
    }

    // The initial state: file 0 when writing files, and in any case the
    // first entry of the series.
    template <class Values>
    void initial(const Values& u, double t) {
        if constexpr (flat<Values>) {
            if (files_) write(u, t);
        }
        next_ = 1;
        auto& [times, states] = series_;
        times.push_back(t);
        states.assign(u.begin(), u.end());
    }

    // Every later state: the next file, or the next entry of the series.
    template <class Values>
    void record(const Values& u, double t) {
        if constexpr (flat<Values>) {
            if (files_) {
                if (announce_) std::cout << "Writing to file\n";
                write(u, t);
                ++next_;
                return;
            }
        }
        auto& [times, states] = series_;
        times.push_back(t);
        if constexpr (flat<Values>) {
            states.insert(states.end(), u.begin(), u.end());
        } else {
            for (double v : u) states.push_back(v);  // a range insert would call memmove for five values
        }
    }

    // Room for about `records` more entries of the series, within a bound:
    // the estimate comes from the caller's times and may be huge.
    void reserve(double records, std::size_t values_per_record) {
        if (files_ || !(records > 0.0)) return;
        constexpr double max_values = 1 << 22;  // 32 MB of states
        const double d = values_per_record > 0 ? static_cast<double>(values_per_record) : 1.0;
        const double count = std::fmin(std::floor(records), max_values / d);
        auto& [times, states] = series_;
        times.reserve(times.size() + static_cast<std::size_t>(count));
        states.reserve(states.size() + static_cast<std::size_t>(count * d));
    }

    ResultSeries& series() { return series_; }

private:
    Recorder() = default;

    bool files_ = false;
    bool announce_ = false;
    std::unique_ptr<BackgroundWriter> file_writer_;
    std::string prefix_;
    long next_ = 0;
    ResultSeries series_;

    // Files are written from flat vectors; fixed-size states only go to the series.
    template <class Values>
    static constexpr bool flat = std::is_same_v<Values, std::vector<double>>;

    void write(const std::vector<double>& u, double t) {
        if (file_writer_) file_writer_->write(prefix_ + std::to_string(next_) + ".txt", u, t);
    }
};

}  // namespace meshwork::epi
