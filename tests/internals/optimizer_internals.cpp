// Test-only access to the particle swarm optimizer: its step with pinned
// random words, the draws, the scans, the reshuffle and the report, and whole
// runs against a fake evaluation whose every call is recorded.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "estimation/epidemics_evaluation.hpp"
#include "estimation/evaluation.hpp"
#include "search/particle_swarm_optimizer.hpp"

namespace py = pybind11;
using calib::EFloat64;
using calib::ErrorCode;
using EVar64 = calib::EVar<EFloat64>;
using EVar64Manager = calib::EVarManager<EFloat64>;
using Series = std::vector<EFloat64>;

namespace {

// A device that plays a script of words, then a fixed LCG sequence.
struct ScriptedDevice {
    // The random sources name types rather than objects, so the words sit in a static shared by
    // every instance. A test fills it through set_device before anything draws.
    static std::deque<std::uint32_t>& script() {
        static std::deque<std::uint32_t> words;
        return words;
    }
    static std::uint32_t& state() {
        static std::uint32_t s = 12345u;
        return s;
    }
    // Script words are consumed from the front and are gone once played. When the script is empty,
    // each call advances the shared state and returns it.
    std::uint32_t operator()() {
        if (!script().empty()) {
            const std::uint32_t v = script().front();
            script().pop_front();
            return v;
        }
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus. From state
        // 12345 the sum is 21562465348, which wraps to 87628868, the first word drawn.
        state() = state() * 1664525u + 1013904223u;
        return state();
    }
};

// A "twister" that plays a list of words in a loop, whatever its seed.
struct ListTwister {
    // The list starts with a single zero because the call operator takes a remainder by its
    // length. Whoever replaces it must keep at least one word in it.
    static std::vector<std::uint32_t>& words() {
        static std::vector<std::uint32_t> w{0u};
        return w;
    }
    // The position belongs to the instance while the words are shared, so each new twister starts
    // again at the first word. With words 5 and 7 it plays 5, 7, 5, 7.
    std::size_t next = 0;
    explicit ListTwister(std::uint32_t /*seed*/) {}
    std::uint32_t operator()() { return words()[next++ % words().size()]; }
};

// The device is scripted but the twister is a real one, so a whole run varies its draws and still
// repeats exactly for the same device words.
struct ScriptedSources {
    using Device = ScriptedDevice;
    using Twister = std::mt19937;
    using ShuffleEngine = std::minstd_rand0;
};

// Here the twister is pinned as well, so a test can choose the exact words that enter a single
// step.
struct PinnedSources {
    using Device = ScriptedDevice;
    using Twister = ListTwister;
    using ShuffleEngine = std::minstd_rand0;
};

// Assigning replaces whatever an earlier run left unplayed, so one test's words do not leak into
// the next. The seed is the state before the first generator step and is not itself returned as a
// word.
void set_device(const std::vector<std::uint32_t>& script, std::uint32_t seed) {
    ScriptedDevice::script().assign(script.begin(), script.end());
    ScriptedDevice::state() = seed;
}

// An evaluation with a known optimum: value r of a set's series is observed
// value r plus (parameter r mod N - truth). Everything the optimizer asks of
// it is recorded.
class FakeEvaluation : public calib::Evaluation<EFloat64, calib::ConfigComputation::Local, calib::ConfigOutput::Direct> {
public:
    Series times, values;
    std::vector<double> truth;
    ErrorCode load_code = ErrorCode::NoError;
    // Calls past the end of this list add nothing, so an empty list leaves all errors as computed.
    std::vector<double> penalty;                 // added to every error of evaluate call k
    std::set<std::pair<int, int>> failing;       // (call, set): series cut short
    std::set<std::pair<int, int>> nan_sets;      // (call, set): NaN series
    // The default of infinity turns this off, since no value compares greater than it.
    double fail_above = std::numeric_limits<double>::infinity();  // on parameter 0
    // A gain of zero makes every simulated series with finite parameters equal the observed one,
    // whatever the parameters are.
    double gain = 1.0;  // on (parameter - truth)

    std::vector<std::string> labels;
    std::vector<std::vector<EVar64Manager>> batches;
    std::vector<Series> batch_times;
    std::vector<Series> errors;  // per evaluate call, compute_error results in call order
    int loads = 0;

    // Returns one series per set in batch order, so index i of the result belongs to set i. A
    // failing set turns the error code for the whole call, but the sets after it are still
    // simulated and keep their places.
    std::vector<Series> evaluate(const std::vector<EVar64Manager>& batch, const Series& target_times,
                                 ErrorCode& error, const std::string& label) override {
        error = ErrorCode::NoError;
        // Read before the label is pushed, so the first call is number 0. The keys of failing and
        // nan_sets and the indexes of penalty count the same way.
        const int call = static_cast<int>(labels.size());
        labels.push_back(label);
        batches.push_back(batch);
        batch_times.push_back(target_times);
        // Opens an empty row for this call, which compute_error then fills through errors.back().
        errors.emplace_back();
        std::vector<Series> out;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::pair<int, int> key{call, static_cast<int>(i)};
            // The key is tested first, so a listed set fails without its parameters being read.
            // For other sets at(0) throws when the set has no parameters.
            if (failing.count(key) || batch[i].params.at(0).current.value > fail_above) {
                error = ErrorCode::ComputationError;
                // Half the length, rounded down: three observed values give a series of one. The
                // optimizer has to recognise it as incomplete, because compute_error throws on a
                // length mismatch.
                out.push_back(Series(values.size() / 2));
                continue;
            }
            // A NaN series has full length, so it passes the length check in compute_error and
            // reaches the optimizer as a NaN error rather than as a failure.
            out.push_back(nan_sets.count(key) ? Series(values.size(), EFloat64(std::nan(""))) : simulate(batch[i]));
        }
        return out;
    }

    // Appends to the caller's series instead of replacing them, and does so even when load_code
    // reports a failure. The counter shows a test how often the optimizer asked for the data.
    ErrorCode load_target_data(Series& t, Series& v) override {
        ++loads;
        t.insert(t.end(), times.begin(), times.end());
        v.insert(v.end(), values.begin(), values.end());
        return load_code;
    }

    // Writes one residual per observed value, starting at offset. The output must already be large
    // enough, since at() throws past its end, and simulated must be at least as long as observed.
    void compute_residuals(const Series& observed, const Series& simulated, Series& out, int offset) override {
        for (std::size_t i = 0; i < observed.size(); ++i)
            out.at(static_cast<std::size_t>(offset) + i) = simulated[i] - observed[i];
    }

    // Sum of squared differences plus this call's penalty. With truth 0.5, one parameter at 1.0,
    // gain 1 and three values, each difference is 0.5 and the error is 0.75 before the penalty.
    EFloat64 compute_error(const Series& observed, const Series& simulated) override {
        if (simulated.size() != observed.size()) throw std::logic_error("compute_error given an incomplete series");
        EFloat64 e(0.0);
        for (std::size_t i = 0; i < observed.size(); ++i) {
            const EFloat64 d = simulated[i] - observed[i];
            e += d * d;
        }
        // An error is credited to the latest evaluate call, so evaluate must have run at least
        // once before this.
        const std::size_t call = labels.size() - 1;
        if (call < penalty.size()) e = e + EFloat64(penalty[call]);
        errors.back().push_back(e);
        return e;
    }

private:
    Series simulate(const EVar64Manager& set) const {
        Series out;
        const std::size_t n = set.params.size();
        for (std::size_t r = 0; r < values.size(); ++r) {
            // Parameters take turns over the values: with two of them, values 0 and 2 follow
            // parameter 0 and value 1 follows parameter 1. A set without parameters avoids the
            // remainder by zero and gets the observed values back.
            const std::size_t j = n == 0 ? 0 : r % n;
            // truth needs an entry for each parameter that is used, otherwise at() throws. The
            // default truth covers only one.
            out.push_back(n == 0 ? values[r] : values[r] + EFloat64(gain) * (set.params[j].current - EFloat64(truth.at(j))));
        }
        return out;
    }
};

// The type of the fallback decides what the entry is cast to. A missing key gives the fallback,
// while a present value of the wrong type raises a cast error.
template <class T>
T get(const py::dict& config, const char* key, T fallback) {
    return config.contains(key) ? config[key].cast<T>() : fallback;
}

FakeEvaluation fake_from(const py::dict& config) {
    FakeEvaluation fake;
    for (double t : get(config, "times", std::vector<double>{0.0, 1.0, 2.0})) fake.times.emplace_back(t);
    for (double v : get(config, "values", std::vector<double>{1.0, 2.0, 3.0})) fake.values.emplace_back(v);
    fake.truth = get(config, "truth", std::vector<double>{0.5});
    fake.load_code = get(config, "load_code", ErrorCode::NoError);
    fake.penalty = get(config, "penalty", std::vector<double>{});
    for (const auto& key : get(config, "failing", std::vector<std::pair<int, int>>{})) fake.failing.insert(key);
    for (const auto& key : get(config, "nan_sets", std::vector<std::pair<int, int>>{})) fake.nan_sets.insert(key);
    fake.fail_above = get(config, "fail_above", std::numeric_limits<double>::infinity());
    fake.gain = get(config, "gain", 1.0);
    return fake;
}

calib::PSOOptions options_from(const py::dict& config) {
    calib::PSOOptions options;
    options.set_n_particles(get(config, "n_particles", 4));
    options.set_n_groups(get(config, "n_groups", 2));
    options.set_max_iterations(get(config, "max_iterations", 3));
    return options;
}

py::tuple fields(const EFloat64& x) { return py::make_tuple(x.value, x.low, x.high); }

// Every recorded batch, each parameter as its three EFloat64 field triples.
py::list batches_of(const FakeEvaluation& fake) {
    py::list calls;
    for (const auto& batch : fake.batches) {
        py::list sets;
        for (const EVar64Manager& set : batch) {
            py::list params;
            for (const EVar64& p : set.params)
                params.append(py::make_tuple(fields(p.current), fields(p.lower), fields(p.upper)));
            sets.append(py::dict(py::arg("names") = set.names, py::arg("params") = params,
                                 py::arg("fit_error") = set.fit_error));
        }
        calls.append(sets);
    }
    return calls;
}

// Runs the optimizer once and returns what the fake recorded, while the estimate itself goes out
// through result. The source types are a template parameter, so both choices in run_fake share
// this code.
template <class Sources>
py::dict run_with(FakeEvaluation& fake, const py::dict& config, EVar64Manager& result) {
    calib::ParticleSwarmOptimizer<FakeEvaluation, Sources> optimizer(options_from(config), fake);
    const int interrupt_after = get(config, "interrupt_after", -1);
    int checks = 0;
    calib::InterruptCheck check;
    // The count rises on every check, including the one that stops the run. With interrupt_after 2
    // the first two checks return false, the third returns true, and checks ends at 3. A negative
    // value leaves the check empty.
    if (interrupt_after >= 0) check = [&checks, interrupt_after] { return checks++ >= interrupt_after; };
    ErrorCode code = ErrorCode::NoError;
    bool interrupted = false;
    try {
        code = optimizer.run(result, get(config, "names", std::vector<std::string>{"a"}),
                             get(config, "bounds", Series{EFloat64(0.0), EFloat64(1.0)}), check);
    } catch (const calib::RunInterrupted&) {
        // The throw skips the assignment to code, which stays NoError. Callers therefore have to
        // read the interrupted flag before trusting the code.
        interrupted = true;
    }
    return py::dict(py::arg("code") = code, py::arg("interrupted") = interrupted, py::arg("checks") = checks,
                    py::arg("labels") = fake.labels, py::arg("batches") = batches_of(fake),
                    py::arg("batch_times") = fake.batch_times, py::arg("errors") = fake.errors,
                    py::arg("loads") = fake.loads, py::arg("minimum_error") = optimizer.minimum_error);
}

// One run of the optimizer against the fake evaluation, configured by a dict
// (see fake_from and options_from for its keys). "sources" picks the random
// sources: "scripted" (the default: device words from "device_script", then
// an LCG from "device_seed"; the twister seeded from the device), or
// "system". Scripted draws keep every verdict the same from run to run.
py::dict run_fake(const py::dict& config, EVar64Manager& result) {
    FakeEvaluation fake = fake_from(config);
    const std::string sources = get(config, "sources", std::string("scripted"));
    // Only the exact string "system" leaves the script; any other value runs scripted. The device
    // script and seed are not read on this path.
    if (sources == "system") return run_with<calib::StandardRandomSources>(fake, config, result);
    set_device(get(config, "device_script", std::vector<std::uint32_t>{}), get(config, "device_seed", 12345u));
    return run_with<ScriptedSources>(fake, config, result);
}

// One step_particle with every twister word fixed to the given list.
py::tuple step_particle(const Series& position, const Series& velocity, const Series& best_position,
                        const Series& group_best, const Series& bounds, const std::vector<std::uint32_t>& words,
                        double acceleration, double inertia) {
    // The bounds hold two entries per position entry and may be longer, while velocity and best
    // position must match the position exactly.
    if (bounds.size() < 2 * position.size() || velocity.size() != position.size() ||
        best_position.size() != position.size())
        throw std::invalid_argument("step_particle: two bounds, a velocity and a best entry per position entry");
    ListTwister::words() = words;
    set_device({}, 1u);
    FakeEvaluation fake;
    calib::PSOOptions options;
    options.set_n_particles(1);
    options.set_n_groups(1);
    calib::ParticleSwarmOptimizer<FakeEvaluation, PinnedSources> optimizer(options, fake);
    calib::Particle p;
    p.acceleration = EFloat64(acceleration);
    p.inertia = EFloat64(inertia);
    p.position = position;
    p.velocity = velocity;
    p.best_position = best_position;
    std::vector<std::string> names;
    for (std::size_t j = 0; j < position.size(); ++j) names.push_back("p" + std::to_string(j));
    EVar64Manager entry;
    optimizer.step_particle(p, bounds, entry, names, group_best);
    return py::make_tuple(p.position, p.velocity, entry, p.best_position);
}

// The number of groups comes from errors, and the three vectors then replace the constructed ones
// whole. ids and positions should therefore have one entry per group too.
calib::GroupBests groups_from(const Series& errors, const std::vector<int>& ids, const std::vector<Series>& positions) {
    calib::GroupBests groups(static_cast<int>(errors.size()));
    groups.error = errors;
    groups.id = ids;
    groups.position = positions;
    return groups;
}

py::tuple group_state(const calib::GroupBests& groups) {
    return py::make_tuple(groups.error, groups.id, groups.position);
}

// Reshuffles `times` times with one engine; returns every assignment and the
// group records after the last one.
py::tuple reshuffle(std::vector<int> assignment, const Series& best_errors, const std::vector<Series>& best_positions,
                    int n_groups, int times) {
    for (int g : assignment)
        if (g < 0 || g >= n_groups) throw std::invalid_argument("reshuffle: a group outside 0 to n_groups - 1");
    for (int g : assignment)
        if (g < 0 || g >= n_groups) throw std::out_of_range("group index outside 0 ... n_groups - 1");
    // Each particle's group starts equal to its entry in assignment, and at() throws if a best
    // error or best position is lacking for any particle.
    std::vector<calib::Particle> particles(assignment.size());
    for (std::size_t i = 0; i < particles.size(); ++i) {
        particles[i].id = static_cast<int>(i);
        particles[i].group = assignment[i];
        particles[i].best_error = best_errors.at(i);
        particles[i].best_position = best_positions.at(i);
    }
    calib::GroupBests groups(n_groups);
    // One engine serves all the rounds, so each shuffle continues the sequence of the one before.
    // The fixed seed makes the history repeatable.
    std::minstd_rand0 engine(1);
    std::vector<std::vector<int>> history;
    for (int k = 0; k < times; ++k) {
        calib::reshuffle(assignment, engine, particles, groups);
        history.push_back(assignment);
    }
    std::vector<int> particle_groups;
    // Read from the particles themselves, so a test can check that they agree with the last
    // assignment in the history.
    for (const auto& p : particles) particle_groups.push_back(p.group);
    return py::make_tuple(history, particle_groups, group_state(groups));
}

using EpidemicsEvaluation =
    calib::EpidemicsEvaluation<EFloat64, calib::ConfigComputation::Local, calib::ConfigOutput::Direct>;

// A whole estimation on a real evaluation with scripted draws (the device an
// LCG from device_seed), so that whether it converges does not change from
// run to run. The interpreter lock is released as the module's own run does:
// the evaluation's workers take it to call the simulation function.
ErrorCode run_pinned(const calib::PSOOptions& options, EpidemicsEvaluation& evaluation, EVar64Manager& result,
                     const std::vector<std::string>& names, const Series& bounds, std::uint32_t device_seed) {
    set_device({}, device_seed);
    calib::ParticleSwarmOptimizer<EpidemicsEvaluation, ScriptedSources> optimizer(options, evaluation);
    EVar64Manager estimate;
    ErrorCode code;
    {
        // The inner block ends before result is written, so the interpreter lock is held again by
        // then.
        py::gil_scoped_release release;
        code = optimizer.run(estimate, names, bounds);
    }
    // On failure the caller's result is left as it was, because the run worked on a local
    // estimate.
    if (code == ErrorCode::NoError) result = std::move(estimate);
    return code;
}

void register_draws(py::module_& m) {
    m.def("canonical_draw", [](const std::vector<std::uint32_t>& words) {
        ListTwister::words() = words;
        ListTwister twister(0u);
        return calib::canonical_draw(twister);
    }, "one canonical draw from a twister that plays the given words");
    m.def("uniform_index", [](int m_, const std::vector<std::uint32_t>& script) {
        set_device(script, 1u);
        ScriptedDevice device;
        // Drawn in a statement of its own, since the order in which make_tuple's arguments are
        // evaluated is unspecified and the word count must be read after the draw. The count
        // cannot exceed the script's length, even if the draw goes on to generated words.
        const int index = calib::uniform_index(device, m_);
        return py::make_tuple(index, script.size() - ScriptedDevice::script().size());
    }, "a uniform index in [0, m) from scripted device words, and how many words it took");
    m.def("mt19937_canonical", [](std::uint32_t seed) {
        calib::StandardRandomSources::Twister twister(seed);
        return calib::canonical_draw(twister);
    });
    // The cast fixes the words at 32 bits, whatever width the twister's result type has.
    m.def("twister_words", [](std::uint32_t seed, int count) {
        calib::StandardRandomSources::Twister twister(seed);
        std::vector<std::uint32_t> words;
        for (int k = 0; k < count; ++k) words.push_back(static_cast<std::uint32_t>(twister()));
        return words;
    }, "the first count words of the run's twister seeded with seed");
}

void register_swarm_parts(py::module_& m) {
    m.def("step_particle", &step_particle, py::arg("position"), py::arg("velocity"), py::arg("best_position"),
          py::arg("group_best"), py::arg("bounds"), py::arg("words"), py::arg("acceleration") = 1.0,
          py::arg("inertia") = 0.3, "(position, velocity, batch entry, personal best) after one step");
    m.def("scan_groups", [](const Series& errors, const std::vector<int>& ids, bool skip) {
        // The positions are empty placeholders, one per group, because this binding takes only
        // errors and ids and returns only a group and its error.
        const calib::GroupChoice c = calib::scan_groups(groups_from(errors, ids, std::vector<Series>(errors.size())), skip);
        return py::make_tuple(c.group, c.error);
    });
    m.def("initial_choice", [](const Series& errors) {
        // Every group gets the id -1, so the choice is tested on the errors alone.
        const std::vector<int> ids(errors.size(), -1);
        const calib::GroupChoice c = calib::initial_choice(groups_from(errors, ids, std::vector<Series>(errors.size())));
        return py::make_tuple(c.group, c.error);
    });
    m.def("stagnates", &calib::stagnates);
    m.def("reshuffle", &reshuffle);
    // Returns the report's text together with the group and error chosen while writing it, so a
    // test can compare the two.
    m.def("report", [](const Series& errors, const std::vector<int>& ids, const std::vector<Series>& positions,
                       const std::vector<std::string>& names, int iteration) {
        std::ostringstream os;
        const calib::GroupChoice c = calib::write_report(os, groups_from(errors, ids, positions), names, iteration);
        return py::make_tuple(os.str(), c.group, c.error);
    });
    m.def("rmse_line", &calib::rmse_line);
}

}  // namespace

void register_optimizer_internals(py::module_& m) {
    register_draws(m);
    register_swarm_parts(m);
    m.def("run_fake", &run_fake, py::arg("config"), py::arg("result"),
          "one optimizer run against a recorded fake evaluation");
    m.def("run_pinned", &run_pinned, py::arg("options"), py::arg("evaluation"), py::arg("result"), py::arg("names"),
          py::arg("bounds"), py::arg("device_seed"), "an estimation on a real evaluation with scripted draws");
}
