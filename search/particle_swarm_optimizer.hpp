#pragma once
// Particle swarm estimation with groups (neighbourhoods): each particle is
// pulled towards the centre of its own position, its personal best and its
// group's best, with a random spread around that centre. Every number is an
// EFloat64, so positions, velocities and errors carry intervals as well.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/config.hpp"
#include "console/console_sink.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var.hpp"
#include "numbers/e_var_manager.hpp"
#include "search/fit_diagnostics.hpp"
#include "search/fresh_twister.hpp"
#include "search/levenberg_marquardt.hpp"
#include "search/observed_information.hpp"
#include "data/observed_data.hpp"
#include "search/pso_options.hpp"

namespace calib {

// The operating system's nondeterministic source. Opening it costs more
// than moving a particle, so each thread opens it once and keeps it.
class SystemRandomDevice {
public:
    std::uint32_t operator()() { return static_cast<std::uint32_t>(source()()); }

private:
    static std::random_device& source() {
        thread_local std::random_device device("default");
        return device;
    }
};

// The three random sources of a run. Tests substitute their own types to pin
// the draws; a Device is default-constructible and yields 32-bit words, a
// Twister is seeded from one word and yields 32-bit words.
struct StandardRandomSources {
    using Device = SystemRandomDevice;
    using Twister = FreshTwister;  // std::mt19937's words, seeded only as far as they are asked for
    using ShuffleEngine = std::minstd_rand0;  // multiplier 16807, modulus 2^31 - 1
};

// Uniform in [0, 1) from two consecutive words a, b: (a + b 2^32) / 2^64.
// The sum can round up to 2^64, so 1 is replaced by the largest double below.
template <class Twister>
double canonical_draw(Twister& twister) {
    const double a = static_cast<double>(static_cast<std::uint32_t>(twister()));
    const double b = static_cast<double>(static_cast<std::uint32_t>(twister()));
    const double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    return u >= 1.0 ? 0.9999999999999999 : u;
}

// Uniform integer in [0, m) straight from a device, by rejection so that
// every value is equally likely.
template <class Device>
int uniform_index(Device& device, int m) {
    const std::uint32_t scaling = 0xFFFFFFFFu / static_cast<std::uint32_t>(m);
    const std::uint32_t past = static_cast<std::uint32_t>(m) * scaling;
    std::uint32_t v = device();
    while (v >= past) v = device();
    return static_cast<int>(v / scaling);
}

// The words of the nondeterministic draws: the device, or in a seeded run the
// run's generator, which then yields every word in the order of the draws.
template <class Device>
class WordSource {
public:
    explicit WordSource(std::mt19937* seeded) : seeded_(seeded) {
        if (!seeded_) device_.emplace();
    }
    std::uint32_t operator()() { return seeded_ ? static_cast<std::uint32_t>((*seeded_)()) : (*device_)(); }

private:
    std::mt19937* seeded_;
    std::optional<Device> device_;
};

// The generator of a seeded run; the whole 64-bit seed enters its state.
inline std::unique_ptr<std::mt19937> seeded_generator(long long seed) {
    if (seed < 0) return nullptr;
    const auto s = static_cast<std::uint64_t>(seed);
    std::seed_seq sequence{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s >> 32)};
    return std::make_unique<std::mt19937>(sequence);
}

inline EFloat64 largest_error() { return EFloat64(std::numeric_limits<double>::max()); }

// The bound test of a new position, for one parameter.
inline void keep_in_box(EFloat64& position, EFloat64& velocity, const EFloat64& lo, const EFloat64& hi) {
    // Reaching the lower bound exactly counts as leaving the box.
    if (lo.value >= position.value) {
        position = lo;
        velocity = velocity * EFloat64(-1.0);
    } else if (hi.value < position.value) {
        position = hi;
        velocity = velocity * EFloat64(-1.0);
    }
}

inline bool same_point(const std::vector<EFloat64>& a, const std::vector<EFloat64>& b) {
    for (std::size_t j = 0; j < a.size(); ++j)
        if (a[j].value != b[j].value || a[j].high != b[j].high || a[j].low != b[j].low) return false;
    return true;
}

struct Particle {
    int id = 0;
    int group = 0;
    EFloat64 acceleration;
    EFloat64 inertia;
    std::vector<EFloat64> position;
    std::vector<EFloat64> velocity;
    std::vector<EFloat64> best_position;
    EFloat64 best_error;
};

// The best member of every group; id -1 and an empty position while a group
// has none.
struct GroupBests {
    std::vector<EFloat64> error;
    std::vector<std::vector<EFloat64>> position;
    std::vector<int> id;

    explicit GroupBests(int n_groups)
        : error(static_cast<std::size_t>(n_groups), largest_error()),
          position(static_cast<std::size_t>(n_groups)),
          id(static_cast<std::size_t>(n_groups), -1) {}

    // Later members win ties.
    void offer(int g, const EFloat64& e, const std::vector<EFloat64>& at, int member) {
        const std::size_t k = static_cast<std::size_t>(g);
        if (!(e <= error[k])) return;
        error[k] = e;
        position[k] = at;
        id[k] = member;
    }
};

// The choice of a scan over the groups: later groups win ties.
struct GroupChoice {
    int group = -1;
    EFloat64 error = largest_error();
};

// Scan of all groups; with skip_without_best, groups that never had a best
// member take no part (the scan shown in the report).
inline GroupChoice scan_groups(const GroupBests& groups, bool skip_without_best) {
    GroupChoice choice;
    for (std::size_t g = 0; g < groups.error.size(); ++g) {
        if (skip_without_best && groups.id[g] == -1) continue;
        if (groups.error[g] <= choice.error) choice = {static_cast<int>(g), groups.error[g]};
    }
    return choice;
}

// The check right after initialisation starts from group 0 itself.
inline GroupChoice initial_choice(const GroupBests& groups) {
    GroupChoice choice{0, groups.error[0]};
    for (std::size_t g = 1; g < groups.error.size(); ++g)
        if (groups.error[g] <= choice.error) choice = {static_cast<int>(g), groups.error[g]};
    return choice;
}

inline bool stagnates(const EFloat64& current, const EFloat64& previous) {
    const EFloat64 d = current - previous;
    return std::fabs(d.value) <= 1e-7 && std::fabs(d.low) <= 1e-7 && std::fabs(d.high) <= 1e-7;
}

// New groups from a permutation of the assignment (member counts stay); the
// group bests are rebuilt from the personal bests, keeping the old positions
// and ids of groups that no member improves.
template <class ShuffleEngine>
void reshuffle(std::vector<int>& assignment, ShuffleEngine& engine, std::vector<Particle>& particles,
               GroupBests& groups) {
    std::shuffle(assignment.begin(), assignment.end(), engine);
    for (std::size_t i = 0; i < particles.size(); ++i) particles[i].group = assignment[i];
    std::fill(groups.error.begin(), groups.error.end(), largest_error());
    for (std::size_t i = 0; i < particles.size(); ++i)
        groups.offer(particles[i].group, particles[i].best_error, particles[i].best_position, static_cast<int>(i));
}

inline std::ostream& write_label(std::ostream& os, const std::string& text) { return os << std::setw(30) << text; }

// The iteration report; returns the group chosen by the reported scan, which
// takes part only groups whose block is written.
inline GroupChoice write_report(std::ostream& os, const GroupBests& groups, const std::vector<std::string>& names,
                                int iteration) {
    os.precision(12);
    os << std::left << "Particle Swarm Optimization iteration: " << iteration + 1 << "\n";
    for (std::size_t g = 0; g < groups.error.size(); ++g) {
        if (groups.id[g] == -1) {
            os << "\n";
            continue;
        }
        write_label(os, "Particle group ") << g << "\n";
        write_label(os, "Local fitness: ") << groups.error[g].value << "\n";
        write_label(os, "Parameter") << "|" << std::setw(25) << "Estimate" << "\n";
        const std::size_t rows = std::min(names.size(), groups.position[g].size());
        for (std::size_t j = 0; j < rows; ++j)
            write_label(os, names[j]) << "|" << std::setw(25) << groups.position[g][j].value << "\n";
        os << "\n";
    }
    const GroupChoice choice = scan_groups(groups, true);
    const int best_id = choice.group >= 0 ? groups.id[static_cast<std::size_t>(choice.group)] : -1;
    write_label(os, "Best group: ") << choice.group << "\n";
    write_label(os, "Best particle id: ") << best_id << "\n";
    write_label(os, "Minimum Error: ") << choice.error.value << "\n";
    return choice;
}

inline std::string rmse_line(double minimum_error, std::size_t n_times) {
    const double rmse = std::sqrt(minimum_error / static_cast<double>(n_times));
    const int length = std::snprintf(nullptr, 0, "RMSE: %f\n", rmse);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(&text[0], text.size() + 1, "RMSE: %f\n", rmse);
    return text;
}

// The one-line progress of an iteration (verbosity 1).
inline std::string progress_line(int k, int max_iterations, double best, std::size_t n_times, double seconds) {
    const double rmse = std::sqrt(best / static_cast<double>(n_times));
    const char* const format = "Iteration %d/%d: best error %.12g, RMSE %f, %.1f s elapsed";
    const int length = std::snprintf(nullptr, 0, format, k + 1, max_iterations, best, rmse, seconds);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(&text[0], text.size() + 1, format, k + 1, max_iterations, best, rmse, seconds);
    return text;
}

// The block after a refinement: its error, then every estimate with its
// standard error, in the report's columns.
inline std::string refinement_block(double error, const std::vector<std::string>& names,
                                    const std::vector<double>& estimates, const std::vector<double>& standard_errors) {
    std::ostringstream os;
    os.precision(12);
    os << std::left;
    write_label(os, "Refined error: ") << error << "\n";
    write_label(os, "Parameter") << "|" << std::setw(25) << "Estimate" << "|" << "Standard error" << "\n";
    for (std::size_t j = 0; j < names.size(); ++j)
        write_label(os, names[j]) << "|" << std::setw(25) << estimates[j] << "|" << standard_errors[j] << "\n";
    os << "\n";
    return os.str();
}

// What the last run leaves for the optimizer's accessors.
struct RunRecord {
    std::vector<double> history;  // best error after initialisation, every iteration, the refinement
    std::vector<std::string> names;
    std::vector<EFloat64> bounds, target_times, target_values;
    std::vector<double> point;       // the returned parameters
    std::vector<double> covariance;  // row-major; empty until computed
    std::vector<double> jacobian;    // the one the covariance came from
    std::vector<std::vector<double>> initial;  // the position of every first particle with a finite error
    std::vector<std::vector<double>> bests;    // every particle's personal best at the end
    FitDiagnostics refinement;       // what the refinement and its restarts found
    bool finished = false;
};

// Thrown by run when its interrupt check asks it to stop.
class RunInterrupted : public std::runtime_error {
public:
    RunInterrupted() : std::runtime_error("particle swarm optimization interrupted") {}
};

// Asked between iterations; true stops the run (the result stays as it was).
using InterruptCheck = std::function<bool()>;

template <class E, class Sources = StandardRandomSources>
class ParticleSwarmOptimizer {
public:
    using Batch = std::vector<EVarManager<EFloat64>>;

    int n_particles;
    int n_groups;
    int max_iterations;
    E& evaluation;
    double inertia;
    double acceleration;
    double minimum_error = 0.0;
    long long seed;
    bool refine;
    int verbosity;
    int stop_after_stagnation;
    int restarts;

    ParticleSwarmOptimizer(PSOOptions options, E& evaluation_)
        : n_particles(options.n_particles),
          n_groups(options.n_groups),
          max_iterations(options.max_iterations),
          evaluation(evaluation_),
          inertia(options.inertia),
          acceleration(options.acceleration),
          seed(options.seed),
          refine(options.refine),
          verbosity(options.verbosity),
          stop_after_stagnation(options.stop_after_stagnation),
          restarts(options.restarts) {
        validate(options);
    }

    ErrorCode run(EVarManager<EFloat64>& result, const std::vector<std::string>& names,
                  const std::vector<EFloat64>& bounds, const InterruptCheck& interrupted = {}) {
        check_bounds(names, bounds);
        evaluation.likelihood.require_estimated(names);
        record_ = RunRecord();
        started_ = std::chrono::steady_clock::now();
        std::vector<EFloat64> target_times, target_values;
        const ErrorCode loaded = evaluation.load_target_data(target_times, target_values);
        if (loaded != ErrorCode::NoError) {
            console_err() << "Error loading target data!\n";
            return loaded;
        }
        seeded_ = seeded_generator(seed);
        GroupBests groups(n_groups);
        std::vector<Particle> particles = initialize_particles(names, bounds, target_times, target_values, groups);
        if (!any_usable(particles)) {
            console_err() << "Particle Swarm Optimization stopped: no particle of the initial swarm has a complete "
                         "simulated series with a finite error\n";
            return ErrorCode::ComputationError;
        }
        record_.initial = finite_positions(particles, false);
        stop_if(interrupted);
        std::vector<EFloat64> best_parameters(names.size(), EFloat64(0.0));
        const GroupChoice initial = initial_choice(groups);
        take_best(groups, initial, best_parameters);
        record_.history.push_back(initial.error.value);
        if (!(initial.error <= EFloat64(0.1))) {
            if (verbosity >= 2) print_initial_minimum(initial.error);
            iterate(particles, groups, names, bounds, target_times, target_values, best_parameters, interrupted);
        }
        record_.bests = finite_positions(particles, true);
        record_.names = names;
        record_.bounds = bounds;
        record_.target_times = target_times;
        record_.target_values = target_values;
        for (const EFloat64& x : best_parameters) record_.point.push_back(x.value);
        if (refine) refine_best(best_parameters, interrupted);
        write_result(result, names, bounds, best_parameters, target_times.size());
        if (verbosity >= 1) console_out() << "Particle Swarm Optimization finished\n";
        record_.finished = true;
        return ErrorCode::NoError;
    }

    // The best error after initialisation and after every iteration of the
    // last run, then the refined error if it was refined.
    const std::vector<double>& history() const { return record_.history; }

    // The Gauss-Newton covariance at the point the last run returned (row-major,
    // NaN where the data do not determine it); empty before a run finished. A
    // refined run has it from the refinement's last step, otherwise it costs
    // one batch of p + 1 simulations on the first call.
    const std::vector<double>& covariance(const InterruptCheck& interrupted = {}) {
        static const std::vector<double> none;
        return record_.finished ? point_covariance(interrupted) : none;
    }

    std::vector<double> standard_errors(const InterruptCheck& interrupted = {}) {
        return standard_errors_of(covariance(interrupted), record_.point.size());
    }

    // The verdict on the last run's estimate (default-constructed before a
    // run finished); needs the covariance, so it may simulate as that does.
    FitDiagnostics diagnostics(const InterruptCheck& interrupted = {}) {
        if (!record_.finished) return FitDiagnostics();
        FitDiagnostics d = record_.refinement;
        diagnose(d, record_.names, box(), record_.point, point_covariance(interrupted), record_.jacobian);
        return d;
    }

    // The log-likelihood of the point the last run returned, under the
    // evaluation's likelihood (for the sum of squares with sigma^2 = SSE / m
    // profiled out); NaN before a run finished.
    double log_likelihood() const {
        if (!record_.finished) return std::numeric_limits<double>::quiet_NaN();
        return evaluation.likelihood.log_likelihood(minimum_error, record_.target_values);
    }

    // 2 q - 2 log L, q the estimated parameters plus those the likelihood
    // profiles out (sigma^2 of the sum of squares); NaN before a run finished.
    double aic() const {
        const double q = static_cast<double>(record_.names.size()) + evaluation.likelihood.profiled_parameters();
        return 2.0 * q - 2.0 * log_likelihood();
    }

    // Draws the swarm inside the box, evaluates it and records the group bests.
    std::vector<Particle> initialize_particles(const std::vector<std::string>& names,
                                               const std::vector<EFloat64>& bounds,
                                               const std::vector<EFloat64>& target_times,
                                               const std::vector<EFloat64>& target_values, GroupBests& groups) {
        WordSource<typename Sources::Device> device(seeded_.get());
        typename Sources::Twister twister(device());
        const std::size_t count = static_cast<std::size_t>(n_particles);
        std::vector<std::vector<EFloat64>> positions(count);
        Batch batch(count);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t j = 0; j < names.size(); ++j) {
                const EFloat64& lo = bounds[2 * j];
                const EFloat64& hi = bounds[2 * j + 1];
                const EFloat64 x(lo.value + canonical_draw(twister) * (hi.value - lo.value));
                positions[i].push_back(x);
                batch[i].add(names[j], EVar<EFloat64>(x, lo, hi));
            }
        ErrorCode code = ErrorCode::NoError;
        const auto series = evaluation.evaluate(batch, target_times, code, "Initializing Particles");
        std::vector<Particle> particles(count);
        for (std::size_t i = 0; i < count; ++i)
            particles[i] = new_particle(static_cast<int>(i), positions[i], error_of(target_values, series, batch, i));
        for (Particle& p : particles) p.group = uniform_index(device, n_groups);
        for (const Particle& p : particles) groups.offer(p.group, p.best_error, p.position, p.id);
        return particles;
    }

    // Moves one particle and fills its batch entry. group_best is the best
    // position of its group; a group without one lends the particle's own
    // personal best instead.
    void step_particle(Particle& particle, const std::vector<EFloat64>& bounds, EVarManager<EFloat64>& entry,
                       const std::vector<std::string>& names, const std::vector<EFloat64>& group_best) const {
        const std::size_t n = particle.position.size();
        const std::vector<EFloat64>& g = group_best.size() == n ? group_best : particle.best_position;
        const std::vector<EFloat64> centre = centres(particle, g);
        WordSource<typename Sources::Device> device(seeded_.get());
        typename Sources::Twister twister(device());
        for (std::size_t j = 0; j < n; ++j) {
            const EFloat64 x = particle.position[j];
            const double d = std::sqrt((x.value - centre[j].value) * (x.value - centre[j].value));
            const double r = canonical_draw(twister) * (2.0 * d) - d;
            const EFloat64 spread = centre[j] + EFloat64(r);
            particle.velocity[j] = (spread + particle.inertia * particle.velocity[j]) - x;
            particle.position[j] = x + particle.velocity[j];
            keep_in_box(particle.position[j], particle.velocity[j], bounds[2 * j], bounds[2 * j + 1]);
            entry.add(names[j], EVar<EFloat64>(particle.position[j], bounds[2 * j], bounds[2 * j + 1]));
        }
    }

private:
    std::unique_ptr<std::mt19937> seeded_;  // the generator of a seeded run, made anew by every run
    RunRecord record_;
    std::chrono::steady_clock::time_point started_;
    std::size_t progress_width_ = 0;

    // Before any work: a short list or a reversed pair would otherwise only
    // surface as interval failures in the middle of the swarm's steps.
    static void check_bounds(const std::vector<std::string>& names, const std::vector<EFloat64>& bounds) {
        if (bounds.size() < 2 * names.size())
            throw std::invalid_argument("Expected a lower and an upper bound per parameter: " +
                                        std::to_string(names.size()) + " names need " +
                                        std::to_string(2 * names.size()) + " bounds, got " +
                                        std::to_string(bounds.size()));
        for (std::size_t j = 0; j < names.size(); ++j) {
            const double lo = bounds[2 * j].value, hi = bounds[2 * j + 1].value;
            if (!(lo <= hi)) {
                std::ostringstream message;
                message << "The bounds of parameter " << names[j] << " are reversed or not numbers: lower " << lo
                        << ", upper " << hi;
                throw std::invalid_argument(message.str());
            }
        }
    }

    static void stop_if(const InterruptCheck& interrupted) {
        if (interrupted && interrupted()) throw RunInterrupted();
    }

    // An incomplete series never reaches compute_error: its particle gets the
    // largest error, so it cannot become a best while a real error exists.
    EFloat64 error_of(const std::vector<EFloat64>& observed, const std::vector<std::vector<EFloat64>>& series,
                      const Batch& batch, std::size_t i) {
        if (i >= series.size() || series[i].size() != observed.size()) return largest_error();
        return evaluation.compute_set_error(observed, series[i], batch[i]);
    }

    // Usable: a complete series with a finite error (not the failure mark,
    // not NaN).
    static bool any_usable(const std::vector<Particle>& particles) {
        for (const Particle& p : particles)
            if (p.best_error <= largest_error() && p.best_error.value < largest_error().value) return true;
        return false;
    }

    // The positions (or personal bests) of the particles with a finite error.
    static std::vector<std::vector<double>> finite_positions(const std::vector<Particle>& particles, bool bests) {
        std::vector<std::vector<double>> out;
        for (const Particle& p : particles) {
            if (!(p.best_error.value < largest_error().value)) continue;
            std::vector<double> x;
            for (const EFloat64& v : bests ? p.best_position : p.position) x.push_back(v.value);
            out.push_back(std::move(x));
        }
        return out;
    }

    Particle new_particle(int id, const std::vector<EFloat64>& position, const EFloat64& error) const {
        Particle p;
        p.id = id;
        p.acceleration = EFloat64(acceleration);
        p.inertia = EFloat64(inertia);
        p.position = position;
        p.velocity.assign(position.size(), EFloat64(0.0));
        p.best_position = position;
        p.best_error = error;
        return p;
    }

    // Z = x + F a ((g - x) + (p - x)), in the order S = g + p, T = 2x,
    // D = S - T, P = a D, Q = F P, Z = Q + x. A particle that is its group's
    // best is pulled towards the midpoint with x + a (p - x) (F = 1/4).
    static std::vector<EFloat64> centres(const Particle& particle, const std::vector<EFloat64>& g) {
        const bool is_group_best = same_point(g, particle.best_position);
        const EFloat64 f = EFloat64(1.0) / EFloat64(is_group_best ? 4.0 : 3.0);
        std::vector<EFloat64> z;
        for (std::size_t j = 0; j < particle.position.size(); ++j) {
            const EFloat64& x = particle.position[j];
            const EFloat64 s = g[j] + particle.best_position[j];
            const EFloat64 t = x * EFloat64(2.0);
            const EFloat64 d = s - t;
            const EFloat64 p = particle.acceleration * d;
            const EFloat64 q = f * p;
            z.push_back(q + x);
        }
        return z;
    }

    // best_parameters and minimum_error from the chosen group; a group without
    // a best position leaves best_parameters as they are.
    void take_best(const GroupBests& groups, const GroupChoice& choice, std::vector<EFloat64>& best_parameters) {
        minimum_error = choice.error.value;
        if (choice.group < 0) return;
        const std::vector<EFloat64>& at = groups.position[static_cast<std::size_t>(choice.group)];
        if (at.size() == best_parameters.size()) best_parameters = at;
    }

    static void print_initial_minimum(const EFloat64& error) {
        std::ostringstream os;
        os << "Minimum error in this iteration is :" << error << "\n";
        console_out() << os.str();
    }

    void iterate(std::vector<Particle>& particles, GroupBests& groups, const std::vector<std::string>& names,
                 const std::vector<EFloat64>& bounds, const std::vector<EFloat64>& target_times,
                 const std::vector<EFloat64>& target_values, std::vector<EFloat64>& best_parameters,
                 const InterruptCheck& interrupted) {
        std::vector<int> assignment;
        for (const Particle& p : particles) assignment.push_back(p.group);
        // A seeded run seeds its shuffle from its generator too (never 0, which
        // the engine cannot take).
        typename Sources::ShuffleEngine shuffle_engine(seeded_ ? 1u + (*seeded_)() % 2147483646u : 1u);
        EFloat64 previous_swarm_best = largest_error();
        const bool redraw = verbosity == 1 && console_out_is_terminal();
        for (int k = 0; k < max_iterations; ++k) {
            if (verbosity >= 2) console_out() << "Starting Particle Swarm Optimization iteration " << k << "\n";
            Batch batch(particles.size());
            for (std::size_t i = 0; i < particles.size(); ++i)
                step_particle(particles[i], bounds, batch[i], names,
                              groups.position[static_cast<std::size_t>(particles[i].group)]);
            ErrorCode code = ErrorCode::NoError;  // failed sets show as incomplete series
            const auto series = evaluation.evaluate(batch, target_times, code, "Evaluating Particles");
            update_bests(particles, groups, target_values, series, batch);
            const GroupChoice swarm = scan_groups(groups, false);
            take_best(groups, swarm, best_parameters);
            print_iteration(groups, names, k, target_times.size());
            record_.history.push_back(swarm.error.value);
            if (verbosity == 1) print_progress(k, swarm.error.value, target_times.size(), redraw);
            if (stagnates(swarm.error, previous_swarm_best)) reshuffle(assignment, shuffle_engine, particles, groups);
            previous_swarm_best = swarm.error;
            stop_if(interrupted);
            if (stalled()) break;
        }
        if (redraw) console_out() << "\n";  // the progress line stays
    }

    // Opt-in: the best error improved by less than a relative 1e-9 over the
    // last stop_after_stagnation iterations.
    bool stalled() const {
        const std::size_t k = static_cast<std::size_t>(stop_after_stagnation);
        const std::vector<double>& h = record_.history;
        if (k == 0 || h.size() < k + 1) return false;
        const double before = h[h.size() - 1 - k];
        return !(before - h.back() >= 1e-9 * std::fabs(before));
    }

    // On a terminal the line is redrawn in place, padded over the last one.
    void print_progress(int k, double best, std::size_t n_times, bool redraw) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::string line = progress_line(k, max_iterations, best, n_times, seconds);
        if (!redraw) {
            console_out() << line << "\n";
            return;
        }
        const std::size_t width = line.size();
        if (line.size() < progress_width_) line.append(progress_width_ - line.size(), ' ');
        progress_width_ = width;
        console_out() << "\r" << line;
    }

    Box box() const {
        Box b;
        for (std::size_t j = 0; j < record_.names.size(); ++j) {
            b.lower.push_back(record_.bounds[2 * j].value);
            b.upper.push_back(record_.bounds[2 * j + 1].value);
        }
        return b;
    }

    // Residuals of points of the last run's box, all of a batch evaluated
    // together; the interrupt check is asked before every batch.
    ResidualBatch residual_batch(const std::string& label, const InterruptCheck& interrupted) {
        return [this, label, interrupted](const std::vector<std::vector<double>>& points) {
            const Batch batch = batch_at(points, interrupted);
            const auto series = simulate_at(batch, label);
            std::vector<std::vector<double>> residuals;
            for (std::size_t i = 0; i < points.size(); ++i)
                residuals.push_back(i < series.size() ? residuals_of(series[i], batch[i]) : std::vector<double>());
            return residuals;
        };
    }

    // The errors of points of the last run's box, a batch at a time.
    ValueBatch error_batch(const std::string& label, const InterruptCheck& interrupted) {
        return [this, label, interrupted](const std::vector<std::vector<double>>& points) {
            const Batch batch = batch_at(points, interrupted);
            const auto series = simulate_at(batch, label);
            std::vector<double> errors;
            for (std::size_t i = 0; i < points.size(); ++i)
                errors.push_back(error_of(record_.target_values, series, batch, i).value);
            return errors;
        };
    }

    // The sets of points under the last run's names and bounds; the interrupt
    // check is asked before every batch.
    Batch batch_at(const std::vector<std::vector<double>>& points, const InterruptCheck& interrupted) const {
        stop_if(interrupted);
        const RunRecord& run = record_;
        Batch batch(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            for (std::size_t j = 0; j < run.names.size(); ++j)
                batch[i].add(run.names[j],
                             EVar<EFloat64>(EFloat64(points[i][j]), run.bounds[2 * j], run.bounds[2 * j + 1]));
        return batch;
    }

    std::vector<std::vector<EFloat64>> simulate_at(const Batch& batch, const std::string& label) {
        ErrorCode code = ErrorCode::NoError;  // failed sets show as incomplete series
        return evaluation.evaluate(batch, record_.target_times, code, label);
    }

    // The evaluation's residuals of a set (for the sum of squares observed -
    // simulated, a value not observed kept at zero); empty for an incomplete
    // series or a failed set.
    std::vector<double> residuals_of(const std::vector<EFloat64>& simulated, const EVarManager<EFloat64>& set) {
        return evaluation.compute_set_residuals(record_.target_values, simulated, set);
    }

    // The covariance at record_.point, simulated when not yet known: for a
    // count likelihood the inverse observed information (the Hessian of the
    // negative log-likelihood), otherwise Gauss-Newton.
    const std::vector<double>& point_covariance(const InterruptCheck& interrupted) {
        if (record_.covariance.empty() && evaluation.likelihood.counts()) {
            const ValueBatch batch = error_batch("Estimating Uncertainty", interrupted);
            record_.covariance =
                inverse_information(hessian(batch, held_box(record_.point), record_.point), record_.point.size());
        } else if (record_.covariance.empty()) {
            const ResidualBatch batch = residual_batch("Estimating Uncertainty", interrupted);
            record_.covariance = covariance_at(linearize(batch, box(), record_.point));
        }
        return record_.covariance;
    }

    // The box with every coordinate of x that sits on a bound held there: the
    // observed information then has NaN in its row and column, and the
    // others' covariance is the one with it fixed.
    Box held_box(const std::vector<double>& x) const {
        Box b = box();
        for (std::size_t j = 0; j < x.size(); ++j)
            if (diagnostics_detail::bound_side(x[j], b.lower[j], b.upper[j]) != 0) b.lower[j] = b.upper[j] = x[j];
        return b;
    }

    // A parameter on a bound is held there: its column is left out (NaN row
    // and column), the others' covariance is the one with it fixed.
    std::vector<double> covariance_at(const Linearization& at) {
        const std::size_t p = record_.point.size();
        if (evaluation.likelihood.counts()) return {};  // from the observed information instead
        if (!at.complete) return std::vector<double>(p * p, std::numeric_limits<double>::quiet_NaN());
        const Box b = box();
        const std::size_t m = at.residuals.size();
        record_.jacobian = at.jacobian;
        for (std::size_t j = 0; j < p; ++j)
            if (diagnostics_detail::bound_side(at.x[j], b.lower[j], b.upper[j]) != 0)
                for (std::size_t i = 0; i < m; ++i) record_.jacobian[i * p + j] = 0.0;
        return gauss_newton_covariance(record_.jacobian, m, p, at.sse, observed_count(record_.target_values));
    }

    // The points to screen as starts: the swarm's best, then every point of
    // the initial swarm (the run's only even view of the box: a swarm
    // gathered in one basin has nothing apart left to offer) and every
    // personal best at the end, each more than 1 % of a range from all taken.
    std::vector<std::vector<double>> candidate_starts() const {
        const Box b = box();
        std::vector<std::vector<double>> starts{record_.point};
        for (const auto* group : {&record_.initial, &record_.bests})
            for (const std::vector<double>& x : *group) {
                if (x.size() != record_.point.size()) continue;
                bool apart = true;
                for (const std::vector<double>& s : starts) apart = apart && range_distance(b, x, s) > 0.01;
                if (apart) starts.push_back(x);
            }
        return starts;
    }

    // Coordinates' largest difference, each in its range.
    static double range_distance(const Box& b, const std::vector<double>& x, const std::vector<double>& y) {
        double d = 0.0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            const double range = b.upper[j] - b.lower[j];
            d = std::max(d, range > 0.0 ? std::fabs(x[j] - y[j]) / range : 0.0);
        }
        return d;
    }

    // The best screened starts by error, up to restarts of them, each more
    // than 1 % of a range from those taken where its screening left it.
    std::vector<std::size_t> pick_screened(const std::vector<LeastSquaresStepper>& screened) const {
        const Box b = box();
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < screened.size(); ++k)
            if (screened[k].result().at.complete) order.push_back(k);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
            return screened[i].result().at.sse < screened[j].result().at.sse;
        });
        std::vector<std::size_t> picked;
        for (std::size_t k : order) {
            if (picked.size() >= static_cast<std::size_t>(restarts)) break;
            bool apart = true;
            for (std::size_t q : picked)
                apart = apart && range_distance(b, screened[k].result().at.x, screened[q].result().at.x) > 0.01;
            if (apart) picked.push_back(k);
        }
        if (picked.empty()) picked.push_back(0);  // nothing complete: the swarm's best tells why
        return picked;
    }

    // Least-squares steps every candidate start takes, side by side, before
    // only the best distinct ones are refined to the end: a few steps tell a
    // start's basin far better than its first error does. Measured on noisy
    // four-parameter fits, 3 steps left far starts where they began (their
    // first trials rejected while the damping grows), 6 lost 2 of 400 sets
    // to a second basin, 10 none, for less than refining every start.
    static constexpr int screening_iterations = 10;

    // With one restart the swarm's best alone is refined. With more, every
    // candidate start is screened first, then the picked ones go on from
    // where their screening left them; all steps of a stage share batches.
    std::vector<Refinement> refine_starts(const ResidualBatch& batch) {
        const Box b = box();
        const RefineSettings full;
        std::vector<LeastSquaresStepper> steppers;
        if (restarts <= 1) {
            steppers.emplace_back(b, record_.point, full);
            advance_together(batch, steppers);
            record_.refinement.screened = 1;
            return {steppers[0].result()};
        }
        RefineSettings screening = full;
        screening.max_iterations = screening_iterations;
        for (const std::vector<double>& start : candidate_starts()) steppers.emplace_back(b, start, screening);
        advance_together(batch, steppers);
        record_.refinement.screened = static_cast<int>(steppers.size());
        std::vector<std::size_t> picked = pick_screened(steppers);
        std::vector<LeastSquaresStepper> going_on;
        std::vector<Refinement> out;
        for (std::size_t k : picked) {
            const Refinement& r = steppers[k].result();
            out.push_back(r);
            if (r.stop != RefineStop::IterationCap) continue;  // ended on a criterion already
            RefineSettings rest = full;
            rest.max_iterations = full.max_iterations - r.iterations;
            rest.damping = std::min(std::max(steppers[k].damping(), 1e-12), 1e-3);
            going_on.emplace_back(b, r.at, rest);
        }
        advance_together(batch, going_on);
        for (std::size_t k = 0, g = 0; k < out.size(); ++k) {
            if (out[k].stop != RefineStop::IterationCap) continue;
            const int before = out[k].iterations;
            out[k] = going_on[g++].result();
            out[k].iterations += before;
        }
        return out;
    }

    // Records the restarts' errors, how far their optima lie from the best
    // one's (in ranges), and the best of the optima apart from it (more than
    // 1 % of a range away); returns the index of the best.
    std::size_t record_restarts(const std::vector<Refinement>& refined) {
        const Box b = box();
        std::size_t best = 0;
        for (std::size_t k = 1; k < refined.size(); ++k)
            if (refined[k].at.complete && (!refined[best].at.complete || refined[k].at.sse < refined[best].at.sse))
                best = k;
        FitDiagnostics& d = record_.refinement;
        d.restarts = static_cast<int>(refined.size());
        d.restart_errors.clear();
        d.restart_spread = 0.0;
        for (const Refinement& r : refined) {
            d.restart_errors.push_back(r.at.complete ? r.at.sse : std::numeric_limits<double>::quiet_NaN());
            if (!r.at.complete || !refined[best].at.complete) continue;
            const double apart = range_distance(b, r.at.x, refined[best].at.x);
            d.restart_spread = std::max(d.restart_spread, apart);
            if (apart > 0.01 && r.converged) offer_rival(d, r, refined[best], apart);
        }
        d.stop = refine_stop_name(refined[best].stop);
        d.converged = refined[best].converged;
        d.refinement_iterations = refined[best].iterations;
        return best;
    }

    // A refined optimum apart from the best: kept when its likelihood is the
    // closest to the best's so far.
    void offer_rival(FitDiagnostics& d, const Refinement& r, const Refinement& best, double apart) const {
        const auto& l = evaluation.likelihood;
        const std::vector<EFloat64>& y = record_.target_values;
        const double error = l.error_from_residuals(r.at.sse, y), best_error = l.error_from_residuals(best.at.sse, y);
        const double ratio = 2.0 * (l.log_likelihood(best_error, y) - l.log_likelihood(error, y));
        if (!(ratio < d.rival_likelihood_ratio)) return;
        d.rival_error = error;
        d.rival_distance = apart;
        d.rival_likelihood_ratio = ratio;
        d.rival_point = r.at.x;
        d.best_error = best_error;
    }

    // Least squares from the swarm's best; its answer replaces the swarm's
    // only when it is no worse (a simulation that does not repeat exactly
    // could otherwise make it so). With restarts, the screened starts are
    // refined side by side (refine_starts) and the best answer is kept.
    void refine_best(std::vector<EFloat64>& best_parameters, const InterruptCheck& interrupted) {
        const ResidualBatch batch = residual_batch("Refining Parameters", interrupted);
        const std::vector<Refinement> all_refined = refine_starts(batch);
        const Refinement& refined = all_refined[record_restarts(all_refined)];
        const double error = evaluation.likelihood.error_from_residuals(refined.at.sse, record_.target_values);
        if (refined.at.complete && error <= minimum_error) {
            minimum_error = error;
            record_.point = refined.at.x;
            record_.covariance = covariance_at(refined.at);
            for (std::size_t j = 0; j < best_parameters.size(); ++j) best_parameters[j] = EFloat64(record_.point[j]);
        }
        record_.history.push_back(minimum_error);
        if (verbosity >= 1)
            console_out() << refinement_block(minimum_error, record_.names, record_.point,
                                              standard_errors_of(point_covariance(interrupted), record_.point.size()));
    }

    // The group best is only examined when the personal best improved.
    void update_bests(std::vector<Particle>& particles, GroupBests& groups, const std::vector<EFloat64>& observed,
                      const std::vector<std::vector<EFloat64>>& series, const Batch& batch) {
        for (std::size_t i = 0; i < particles.size(); ++i) {
            Particle& p = particles[i];
            const EFloat64 e = error_of(observed, series, batch, i);
            if (!(e <= p.best_error)) continue;
            p.best_error = e;
            p.best_position = p.position;
            groups.offer(p.group, e, p.position, p.id);
        }
    }

    // The report is built once and written twice; below verbosity 2 only its
    // choice is wanted, which is the scan the report ends with.
    void print_iteration(const GroupBests& groups, const std::vector<std::string>& names, int k,
                         std::size_t n_times) {
        if (verbosity < 2) {
            minimum_error = scan_groups(groups, true).error.value;
            return;
        }
        std::ostringstream report;
        minimum_error = write_report(report, groups, names, k).error.value;
        const std::string text = report.str();
        console_out() << rmse_line(minimum_error, n_times) << "\n" << text << "\n" << text << "\n";
    }

    void write_result(EVarManager<EFloat64>& result, const std::vector<std::string>& names,
                      const std::vector<EFloat64>& bounds, const std::vector<EFloat64>& best_parameters,
                      std::size_t n_times) const {
        std::vector<EVar<EFloat64>> params;
        for (std::size_t j = 0; j < names.size(); ++j)
            params.emplace_back(best_parameters[j], bounds[2 * j], bounds[2 * j + 1]);
        result.params = std::move(params);
        result.names = names;
        result.fit_error = minimum_error / static_cast<double>(n_times);
    }
};

}  // namespace calib
