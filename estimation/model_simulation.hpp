#pragma once
// A simulation described by data instead of a function of the caller: which
// model, its constructor arguments and start state (numbers, or names of the
// parameters being estimated), which series are observed, and how the model
// is run. Every call builds its own model instance, so calls on several
// threads at once share nothing and need no lock.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/online_tailoring.hpp"
#include "data/tailor_series.hpp"
#include "estimation/reporting_delay.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"
#include "models/seird.hpp"
#include "models/seird_ck.hpp"
#include "models/seird_vara.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/result_series.hpp"

namespace calib {

enum class SimulatedModel { SEIRD, SEIRD_VARA, SEIRD_CK };
enum class SimulationMethod { Run, RunLinearImplicit, RunAdaptive };

// One number of the description: fixed, or the current value of the named
// parameter of the set being simulated. In u0, from_population stands for
// the region's population minus its other compartments.
struct ValueSlot {
    double value = 0.0;
    std::string name;
    bool from_population = false;
};

// One constructor argument: a single number, or a list of them.
struct ArgumentSlot {
    bool is_list = false;
    std::vector<ValueSlot> entries;
};

struct ObservedSeries {
    enum class Kind { State, CumulatedInfected, CumulatedExposed, NewExposed, NewInfected, NewDeaths };
    Kind kind = Kind::State;
    int index = 0;  // the flat state index, or the region of any other kind

    // The counts between observed times: S -> E, E -> I, I -> D.
    bool is_flow() const { return kind == Kind::NewExposed || kind == Kind::NewInfected || kind == Kind::NewDeaths; }
    // Which of a region's three flows (models/observed_run.hpp).
    std::size_t flow() const { return kind == Kind::NewExposed ? 0 : kind == Kind::NewInfected ? 1 : 2; }
};

// How the flows become the expected reported counts: a fraction of them,
// reported after a delay of whole days, with a factor per day of the week.
struct ObservationModel {
    ValueSlot fraction{1.0, "", false};
    std::optional<DelayKind> delay;
    ValueSlot delay_mean, delay_sd;
    std::vector<ValueSlot> weekday;  // none, or 7 factors for the days 0 ... 6 after the run's start

    bool given() const { return !fraction.name.empty() || fraction.value != 1.0 || delay || !weekday.empty(); }
    // Whether the flows are taken day by day (the observed times must then be whole days).
    bool daily() const { return delay || !weekday.empty(); }
};

// The models' step settings; unset ones keep the model's defaults.
struct StepSettings {
    std::optional<double> minimum_stepsize;
    std::optional<double> linear_implicit_maximum_stepsize;
    std::optional<double> linear_implicit_tol;
    meshwork::epi::AdaptiveTolerances adaptive;  // rtol and atol of method "run_adaptive"
};

namespace simulation_detail {

using State = std::vector<double>;

inline const std::vector<const char*>& argument_names(SimulatedModel model) {
    static const std::vector<const char*> seird{"contact_rate", "infected_fraction", "fatality_fraction",
                                                "exposed_duration", "infected_duration"};
    static const std::vector<const char*> vara{"contact_rates",    "contact_rate_times", "infected_fraction",
                                               "fatality_fraction", "exposed_duration",   "infected_duration"};
    static const std::vector<const char*> ck{"region_count",
                                             "contact_rates",
                                             "contact_rate_times",
                                             "infected_fraction",
                                             "fatality_fraction",
                                             "exposed_duration",
                                             "infected_duration",
                                             "travel_matrix",
                                             "susceptible_departure_rate",
                                             "susceptible_return_rate",
                                             "exposed_return_rate",
                                             "exposed_departure_rate"};
    return model == SimulatedModel::SEIRD ? seird : model == SimulatedModel::SEIRD_VARA ? vara : ck;
}

inline const char* model_name(SimulatedModel model) {
    return model == SimulatedModel::SEIRD ? "SEIRD" : model == SimulatedModel::SEIRD_VARA ? "SEIRD_VARA" : "SEIRD_CK";
}

// Whether argument i of the model is a list.
inline bool list_argument(SimulatedModel model, std::size_t i) {
    if (model == SimulatedModel::SEIRD) return false;
    if (model == SimulatedModel::SEIRD_VARA) return i < 2;
    return i > 0;
}

inline std::string exact(double value) { return meshwork::epi::exact_number(value); }

[[noreturn]] inline void invalid(const std::string& message) {
    throw std::invalid_argument("ModelSimulation: " + message);
}

}  // namespace simulation_detail

class ModelSimulation {
public:
    using Series = std::vector<EFloat64>;
    using State = simulation_detail::State;

    SimulatedModel model = SimulatedModel::SEIRD;
    std::vector<ArgumentSlot> arguments;
    std::vector<ValueSlot> u0;
    std::vector<ObservedSeries> observed;
    std::vector<double> scale;       // one per observed series
    std::vector<double> population;  // one per region, or none
    SimulationMethod method = SimulationMethod::Run;
    StepSettings steps;
    ObservationModel reporting;

    // Checks the description as a whole; std::invalid_argument names the
    // position of the first fault. A scale or population given once is
    // spread to every series or region.
    void validate() {
        using namespace simulation_detail;
        const auto& names = argument_names(model);
        if (arguments.size() != names.size())
            invalid(std::string(model_name(model)) + " takes " + std::to_string(names.size()) + " arguments, got " +
                    std::to_string(arguments.size()));
        for (std::size_t i = 0; i < arguments.size(); ++i) validate_argument(i);
        const std::size_t n = regions(), dim = 7 * n;
        const std::size_t states = model == SimulatedModel::SEIRD_CK ? dim : 5;
        if (u0.size() != states)
            invalid("u0 must hold " + std::to_string(states) + " values for " + model_name(model) + ", got " +
                    std::to_string(u0.size()));
        spread(population, n, "population", "one per region");
        require_finite_non_negative(population, "population");
        validate_start_state();
        if (observed.empty()) invalid("observed must name at least one series");
        for (std::size_t k = 0; k < observed.size(); ++k) validate_observed(k);
        if (scale.empty()) scale.push_back(1.0);
        spread(scale, observed.size(), "scale", "one per observed series");
        require_finite_non_negative(scale, "scale");
        validate_steps();
        if (model == SimulatedModel::SEIRD_CK && method == SimulationMethod::Run)
            invalid("method \"run\": SEIRD_CK integrates with \"run_linear_implicit\" only");
        validate_reporting();
        try_model();
    }

    // The names of the parameters this simulation reads, in order of first use.
    std::vector<std::string> parameter_names() const {
        std::vector<std::string> names;
        auto note = [&names](const ValueSlot& slot) {
            if (slot.name.empty()) return;
            for (const auto& n : names)
                if (n == slot.name) return;
            names.push_back(slot.name);
        };
        for (const auto& argument : arguments)
            for (const auto& slot : argument.entries) note(slot);
        for (const auto& slot : u0) note(slot);
        note(reporting.fraction);
        if (reporting.delay) {
            note(reporting.delay_mean);
            note(reporting.delay_sd);
        }
        for (const auto& slot : reporting.weekday) note(slot);
        return names;
    }

    bool observes_flows() const {
        return std::any_of(observed.begin(), observed.end(), [](const ObservedSeries& o) { return o.is_flow(); });
    }

    // std::invalid_argument unless the run's start and the observed times
    // suit the observation model: with a delay or a weekday effect, whole days.
    void require_observed_times(double t_start, const std::vector<double>& times) const {
        if (!reporting.daily() || !observes_flows()) return;
        const std::string with = std::string("with a ") + (reporting.delay ? "reporting_delay" : "weekday_effect");
        const auto whole = [](double t) { return std::isfinite(t) && t == std::floor(t); };
        if (!whole(t_start))
            simulation_detail::invalid(with + ", the run must start on a whole day, got " +
                                       simulation_detail::exact(t_start));
        for (std::size_t j = 0; j < times.size(); ++j)
            if (!whole(times[j]))
                simulation_detail::invalid(with + ", the observed times must be whole days, got " +
                                           simulation_detail::exact(times[j]) + " (observed time " +
                                           std::to_string(j) + ")");
    }

    // std::invalid_argument when a parameter that the simulation reads is not among names.
    void require_parameters(const std::vector<std::string>& names) const {
        for (const auto& needed : parameter_names()) {
            bool found = false;
            for (const auto& n : names) found = found || n == needed;
            if (!found)
                simulation_detail::invalid("the parameter '" + needed +
                                           "' is not among the parameters being estimated");
        }
    }

    // Simulates one set from t_start until t_end is covered: the time points
    // and, per time point, one value per observed series (times scale); a
    // flow (new_...) is given as its total since t_start, the counts between
    // observed times being the business of observe_at. A fixed-step run goes
    // on until a step lands at or after t_end, so that no state stands under
    // a time it was not computed for.
    std::pair<State, State> simulate(double t_start, double t_end, const EVarManager<EFloat64>& set) const {
        if (!(t_end >= t_start))
            simulation_detail::invalid("t_end " + std::to_string(t_end) + " lies before t_start " +
                                       std::to_string(t_start));
        Observer observer(*this);
        observer.record_all = true;
        run(set, t_start, t_end, observer);
        return {std::move(observer.times), std::move(observer.values)};
    }

    // The same as the evaluation's simulation function: EFloat64 points.
    std::pair<Series, Series> operator()(double t_start, double t_end, const EVarManager<EFloat64>& set) const {
        const auto [times, values] = simulate(t_start, t_end, set);
        std::pair<Series, Series> out;
        out.first.reserve(times.size());
        for (double t : times) out.first.emplace_back(t);
        out.second.reserve(values.size());
        for (double v : values) out.second.emplace_back(v);
        return out;
    }

    // One set simulated from t_start straight at the observed times targets
    // (ascending), observing while it steps instead of recording the run: out
    // receives, per target and observed series, what tailor_series makes of
    // simulate's series for the states and cumulated series (bit for bit,
    // when t_start is the first target's value: the batch's case), and the
    // counts between consecutive targets for the flows, the first count from
    // t_start, after the observation model. first_target: the first target
    // as the tailoring leaves it. False, with nothing computed, where the
    // tailoring would report a fault (the caller then takes the long way,
    // which reports it): value_count not the targets times the series, or
    // targets out of order.
    bool observe_at(double t_start, const EVarManager<EFloat64>& set, const std::vector<EFloat64>& targets,
                    int value_count, std::vector<EFloat64>& out, EFloat64& first_target) const {
        const std::size_t n = targets.size(), k = observed.size();
        if (n == 0 || value_count < 0 || n * k != static_cast<std::size_t>(value_count) ||
            !tailor_detail::ascending_values(targets) || !(t_start <= targets.front().value))
            return false;
        if (observes_flows() && reporting.daily()) {
            std::vector<double> times(n);
            for (std::size_t j = 0; j < n; ++j) times[j] = targets[j].value;
            require_observed_times(t_start, times);
        }
        Observer observer(*this);
        observer.target(targets, t_start);
        run(set, t_start, targets.back().value, observer);
        if (!observer.finish()) return false;
        counts(observer, set, t_start, targets, out);
        first_target = observer.at_targets.first_target();
        return true;
    }

    std::size_t regions() const {
        if (model != SimulatedModel::SEIRD_CK || arguments.empty() || arguments[0].entries.empty()) return 1;
        const double n = arguments[0].entries[0].value;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    std::vector<double> fixed_delay_;  // the delay's probabilities when its mean and sd are numbers

    void validate_argument(std::size_t i) const {
        using namespace simulation_detail;
        const std::string where = "arguments[" + std::to_string(i) + "] (" + argument_names(model)[i] + ")";
        const ArgumentSlot& argument = arguments[i];
        if (argument.is_list != list_argument(model, i))
            invalid(where + " of " + model_name(model) + " must be " +
                    (list_argument(model, i) ? "a list" : "a number or a name"));
        if (!argument.is_list && argument.entries.size() != 1) invalid(where + " must be one number or name");
        if (model == SimulatedModel::SEIRD_CK && i == 0) {
            const ValueSlot& n = argument.entries[0];
            if (!n.name.empty()) invalid(where + " must be an int, got the name '" + n.name + "'");
            if (!(n.value >= 1.0) || n.value != std::floor(n.value))
                invalid(where + " must be a positive int, got " + std::to_string(n.value));
        }
        for (const auto& slot : argument.entries)
            if (slot.from_population) invalid(where + ": None stands for a start value only");
    }

    void validate_start_state() const {
        const std::size_t per_region = model == SimulatedModel::SEIRD_CK ? 7 : 5;
        for (std::size_t r = 0; r * per_region < u0.size(); ++r) {
            int open = 0;
            for (std::size_t c = 0; c < per_region; ++c) {
                if (!u0[r * per_region + c].from_population) continue;
                const std::string where = "u0[" + std::to_string(r * per_region + c) + "]";
                if (population.empty()) simulation_detail::invalid(where + " is None, which needs population=");
                if (++open > 1)
                    simulation_detail::invalid(where + " is a second None in region " + std::to_string(r));
            }
        }
    }

    void validate_observed(std::size_t k) const {
        using Kind = ObservedSeries::Kind;
        const ObservedSeries& o = observed[k];
        const std::string where = "observed[" + std::to_string(k) + "]";
        if (o.kind == Kind::State) {
            if (o.index < 0 || static_cast<std::size_t>(o.index) >= u0.size())
                simulation_detail::invalid(where + " = " + std::to_string(o.index) + " is outside the state (0 ... " +
                                           std::to_string(u0.size() - 1) + ")");
            return;
        }
        if (model == SimulatedModel::SEIRD && !o.is_flow())
            simulation_detail::invalid(where + ": SEIRD records no cumulated series");
        if (o.index < 0 || static_cast<std::size_t>(o.index) >= regions())
            simulation_detail::invalid(where + ": region " + std::to_string(o.index) + " is outside 0 ... " +
                                       std::to_string(regions() - 1));
    }

    static void require_finite_non_negative(const std::vector<double>& values, const char* what) {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!std::isfinite(values[i]) || values[i] < 0.0)
                simulation_detail::invalid(std::string(what) + "[" + std::to_string(i) +
                                           "] must be a finite number >= 0, got " + std::to_string(values[i]));
    }

    // A step setting that no run could use would fail every set of an
    // estimation: refused here. A step must also move a time of one unit,
    // below which it is lost in the rounding of any day's time.
    void validate_steps() const {
        const std::pair<const char*, const std::optional<double>*> settings[] = {
            {"minimum_stepsize", &steps.minimum_stepsize},
            {"linear_implicit_maximum_stepsize", &steps.linear_implicit_maximum_stepsize},
            {"linear_implicit_tol", &steps.linear_implicit_tol}};
        for (const auto& [name, value] : {std::pair{"rtol", steps.adaptive.rtol}, std::pair{"atol", steps.adaptive.atol}})
            if (!std::isfinite(value) || !(value > 0.0))
                simulation_detail::invalid(std::string(name) + " must be a finite number > 0, got " +
                                           simulation_detail::exact(value));
        for (const auto& [name, setting] : settings) {
            if (!*setting) continue;
            const double value = **setting;
            if (!std::isfinite(value) || !(value > 0.0))
                simulation_detail::invalid(std::string(name) + " must be a finite number > 0, got " +
                                           std::to_string(value));
            if (setting != &steps.linear_implicit_tol && !(1.0 + value > 1.0))
                simulation_detail::invalid(std::string(name) + " " + meshwork::epi::exact_number(value) +
                                           " is lost in the rounding of a time of one day");
        }
    }

    void validate_reporting() {
        fixed_delay_.clear();
        using simulation_detail::invalid;
        if (reporting.given() && !observes_flows())
            invalid("reporting_fraction, reporting_delay and weekday_effect apply to the series new_exposed, "
                    "new_infected and new_deaths, and none is observed");
        const ValueSlot& f = reporting.fraction;
        if (f.from_population) invalid("reporting_fraction: None stands for a start value only");
        if (f.name.empty() && !(f.value > 0.0 && f.value <= 1.0))
            invalid("reporting_fraction must lie in (0, 1], got " + simulation_detail::exact(f.value));
        if (reporting.delay) {
            const ValueSlot& mean = reporting.delay_mean;
            const ValueSlot& sd = reporting.delay_sd;
            for (const ValueSlot* v : {&mean, &sd})
                if (v->name.empty() && !(v->value > 0.0 && std::isfinite(v->value)))
                    invalid(std::string("reporting_delay: the ") + (v == &mean ? "mean" : "sd") +
                            " must be a positive number, got " + simulation_detail::exact(v->value));
            if (mean.name.empty() && sd.name.empty())
                fixed_delay_ = discretised_delay(*reporting.delay, mean.value, sd.value);
        }
        if (!reporting.weekday.empty() && reporting.weekday.size() != 7)
            invalid("weekday_effect must hold 7 numbers or names, got " + std::to_string(reporting.weekday.size()));
        bool all_numbers = true;
        for (std::size_t d = 0; d < reporting.weekday.size(); ++d) {
            const ValueSlot& w = reporting.weekday[d];
            all_numbers = all_numbers && w.name.empty();
            if (w.name.empty() && !(w.value >= 0.0 && std::isfinite(w.value)))
                invalid("weekday_effect[" + std::to_string(d) + "] must be a number >= 0, got " +
                        simulation_detail::exact(w.value));
        }
        if (all_numbers && !reporting.weekday.empty()) weekday_factors(EVarManager<EFloat64>());
    }

    static void spread(std::vector<double>& values, std::size_t wanted, const char* what, const char* rule) {
        if (values.size() == 1 && wanted > 1) values.assign(wanted, values[0]);
        if (!values.empty() && values.size() != wanted)
            simulation_detail::invalid(std::string(what) + " must be a float or " + rule + " (" +
                                       std::to_string(wanted) + "), got " + std::to_string(values.size()));
    }

    // A trial build and evaluation with every name at 0, so that lists that
    // are too short show at construction, not in every set of a run.
    void try_model() const {
        EVarManager<EFloat64> zeros;
        for (const auto& name : parameter_names()) zeros.add(name, {EFloat64(0.0), EFloat64(0.0), EFloat64(0.0)});
        const State start = start_state(zeros);
        try {
            switch (model) {
                case SimulatedModel::SEIRD: build_seird(zeros).system(meshwork::epi::first_five(start), 0.0); break;
                case SimulatedModel::SEIRD_VARA: build_vara(zeros).system(meshwork::epi::first_five(start), 0.0); break;
                case SimulatedModel::SEIRD_CK: build_ck(zeros).system(start, 0.0); break;
            }
        } catch (const std::invalid_argument& e) {
            simulation_detail::invalid(std::string(simulation_detail::model_name(model)) + " refuses its arguments: " +
                                       e.what());
        }
    }

    static double value_of(const ValueSlot& slot, const EVarManager<EFloat64>& set) {
        if (slot.name.empty()) return slot.value;
        const int index = set.contains_position(slot.name);
        if (index < 0) simulation_detail::invalid("the parameter set has no parameter '" + slot.name + "'");
        return set.params[static_cast<std::size_t>(index)].get_value_as_double();
    }

    double scalar(std::size_t i, const EVarManager<EFloat64>& set) const {
        return value_of(arguments[i].entries[0], set);
    }

    State list(std::size_t i, const EVarManager<EFloat64>& set) const {
        State values;
        values.reserve(arguments[i].entries.size());
        for (const auto& slot : arguments[i].entries) values.push_back(value_of(slot, set));
        return values;
    }

    // A None of region r: its population minus its other compartments,
    // summed from the first compartment to the last.
    State start_state(const EVarManager<EFloat64>& set) const {
        const std::size_t per_region = model == SimulatedModel::SEIRD_CK ? 7 : 5;
        State start(u0.size());
        for (std::size_t i = 0; i < u0.size(); ++i)
            if (!u0[i].from_population) start[i] = value_of(u0[i], set);
        for (std::size_t i = 0; i < u0.size(); ++i) {
            if (!u0[i].from_population) continue;
            const std::size_t first = i - i % per_region;
            double others = 0.0;
            for (std::size_t c = first; c < first + per_region; ++c)
                if (c != i) others += start[c];
            start[i] = population[i / per_region] - others;
        }
        return start;
    }

    template <class Model>
    void apply_steps(Model& m) const {
        if (steps.minimum_stepsize) m.change_minimum_stepsize(*steps.minimum_stepsize);
        if (steps.linear_implicit_maximum_stepsize)
            m.change_linear_implicit_maximum_stepsize(*steps.linear_implicit_maximum_stepsize);
        if (steps.linear_implicit_tol) m.change_linear_implicit_tol(*steps.linear_implicit_tol);
    }

    meshwork::epi::SEIRD<State> build_seird(const EVarManager<EFloat64>& set) const {
        meshwork::epi::SEIRD<State> m(scalar(0, set), scalar(1, set), scalar(2, set), scalar(3, set), scalar(4, set));
        apply_steps(m);
        return m;
    }

    meshwork::epi::SEIRD_VARA<State> build_vara(const EVarManager<EFloat64>& set) const {
        meshwork::epi::SEIRD_VARA<State> m(list(0, set), list(1, set), scalar(2, set), scalar(3, set), scalar(4, set),
                                           scalar(5, set));
        apply_steps(m);
        return m;
    }

    meshwork::epi::SEIRD_CK<State> build_ck(const EVarManager<EFloat64>& set) const {
        meshwork::epi::SEIRD_CK<State> m(static_cast<int>(regions()), list(1, set), list(2, set), list(3, set),
                                         list(4, set), list(5, set), list(6, set), list(7, set), list(8, set),
                                         list(9, set), list(10, set), list(11, set));
        apply_steps(m);
        return m;
    }

    // What a run hands its states to (models/observed_run.hpp): it keeps the
    // observed values of the last two points (the running totals of the
    // cumulated series and the flows kept beside the state) and tailors them
    // on the fly to the targets (and, for an observation model taken day by
    // day, the flows to the whole days), or records every point's values.
    struct Observer {
        struct Point {
            double t = 0.0;
            State at_targets, at_days;  // the values of the series each tailoring takes
        };

        const ModelSimulation& sim;
        bool wants_cases = false;
        bool record_all = false;
        State times, values;  // every point, with record_all
        State running_exposed, running_infected, flows;
        OnlineTailoring at_targets, at_days;
        bool by_day = false;
        std::vector<std::size_t> flow_columns;  // the observed series that at_days tailors
        std::vector<EFloat64> day_targets;
        // The observed times (and days), which an adaptive run steps onto so
        // that no value there comes from interpolating a long step.
        std::vector<double> stops;
        Point points[2];
        int last = 0;
        std::size_t seen = 0;

        bool states_only = true;
        std::vector<std::size_t> state_index;

        explicit Observer(const ModelSimulation& s) : sim(s) {
            for (const auto& o : s.observed) {
                wants_cases = wants_cases || o.kind == ObservedSeries::Kind::CumulatedExposed ||
                              o.kind == ObservedSeries::Kind::CumulatedInfected;
                states_only = states_only && o.kind == ObservedSeries::Kind::State;
                state_index.push_back(static_cast<std::size_t>(o.index));
            }
            for (Point& p : points) p.at_targets.assign(s.observed.size(), 0.0);
        }

        void target(const std::vector<EFloat64>& targets, double t0) {
            at_targets.start(targets, sim.observed.size(), t0);
            stops.clear();
            for (const EFloat64& t : targets) stops.push_back(t.value);
            by_day = sim.observes_flows() && sim.reporting.daily();
            if (!by_day) return;
            for (std::size_t o = 0; o < sim.observed.size(); ++o)
                if (sim.observed[o].is_flow()) flow_columns.push_back(o);
            for (Point& p : points) p.at_days.assign(flow_columns.size(), 0.0);
            const double span = targets.back().value - t0;
            for (double d = 0.0; d <= span; d += 1.0) {
                day_targets.emplace_back(t0 + d);
                stops.push_back(t0 + d);
            }
            at_days.start(day_targets, flow_columns.size(), t0);
        }

        // Room for about that many points when every point is recorded.
        void reserve(double records, std::size_t) {
            if (!record_all || !(records > 0.0)) return;
            const auto n = static_cast<std::size_t>(std::fmin(records, 1 << 22));
            times.reserve(n);
            values.reserve(n * sim.observed.size());
        }

        template <class U>
        void initial(const U& u, double t) {
            const std::size_t per_region = sim.model == SimulatedModel::SEIRD_CK ? 7 : 5, n = sim.regions();
            running_exposed.assign(n, 0.0);
            running_infected.assign(n, 0.0);
            for (std::size_t j = 0; j < n; ++j) {
                running_exposed[j] = u[per_region * j + 1];
                running_infected[j] = u[per_region * j + 2];
            }
            if (flows.empty()) flows.assign(meshwork::epi::flow_count * n, 0.0);
            record(u, t);
        }

        void cases(std::size_t j, const meshwork::epi::NewCases& c) {
            running_exposed[j] += c.exposed;
            running_infected[j] += c.infected;
        }

        template <class U>
        void record(const U& u, double t) {
            last = seen == 0 ? 0 : 1 - last;
            Point& p = points[last];
            p.t = t;
            double* at = p.at_targets.data();
            const std::size_t k = p.at_targets.size();
            if (states_only) {  // the common case, without a look at the kind
                for (std::size_t o = 0; o < k; ++o) at[o] = u[state_index[o]] * sim.scale[o];
            } else {
                for (std::size_t o = 0; o < k; ++o) at[o] = value(o, u);
            }
            for (std::size_t c = 0; c < p.at_days.size(); ++c) p.at_days[c] = value(flow_columns[c], u);
            ++seen;
            const double t_prev = points[1 - last].t;
            if (record_all) {
                times.push_back(t);
                values.insert(values.end(), p.at_targets.begin(), p.at_targets.end());
            }
            if (seen < 2) return;
            if (!at_targets.idle(t_prev, t)) at_targets.add(t_prev, t, target_value());
            if (by_day && !at_days.idle(t_prev, t)) at_days.add(t_prev, t, day_value());
        }

        // Series o at the point with state u, times its scale.
        template <class U>
        double value(std::size_t o, const U& u) const {
            using Kind = ObservedSeries::Kind;
            const ObservedSeries& series = sim.observed[o];
            const auto i = static_cast<std::size_t>(series.index);
            switch (series.kind) {
                case Kind::State: return u[i] * sim.scale[o];
                case Kind::CumulatedExposed: return running_exposed[i] * sim.scale[o];
                case Kind::CumulatedInfected: return running_infected[i] * sim.scale[o];
                default: return flows[meshwork::epi::flow_count * i + series.flow()] * sim.scale[o];
            }
        }

        auto target_value() {
            return [this](std::size_t c, int which) { return points[which ? last : 1 - last].at_targets[c]; };
        }
        auto day_value() {
            return [this](std::size_t c, int which) { return points[which ? last : 1 - last].at_days[c]; };
        }

        // std::invalid_argument when the run stopped short of t_end.
        void require_reached(double t_end) const {
            if (seen > 0 && points[last].t >= t_end) return;
            simulation_detail::invalid("the run ended at " + (seen == 0 ? std::string("its start")
                                                                        : std::to_string(points[last].t)) +
                                       ", before the last observed time " + std::to_string(t_end) +
                                       " (is minimum_stepsize below linear_implicit_maximum_stepsize?)");
        }

        bool finish() {
            const double t_prev = points[1 - last].t, t = points[last].t;
            return at_targets.finish(seen, t_prev, t, target_value()) &&
                   (!by_day || at_days.finish(seen, t_prev, t, day_value()));
        }
    };

    // The chosen method's observed run of model m (SEIRD_CK has no fixed-step one).
    template <class Model>
    void run_with(const Model& m, double t_start, const State& start, double t_end, Observer& observer,
                  std::vector<double>* flows) const {
        if (method == SimulationMethod::RunAdaptive)
            m.run_adaptive_observed(t_start, start, t_end, steps.adaptive, observer.stops, observer, flows);
        else if (method == SimulationMethod::RunLinearImplicit)
            m.run_linear_implicit_observed(t_start, start, t_end, observer, flows);
        else if constexpr (!std::is_same_v<Model, meshwork::epi::SEIRD_CK<State>>)
            m.run_observed(t_start, start, t_end, observer, flows);
    }

    // The model's run from t_start until t_end is covered, handed to observer.
    void run(const EVarManager<EFloat64>& set, double t_start, double t_end, Observer& observer) const {
        const State start = start_state(set);
        std::vector<double>* flows = observes_flows() ? &observer.flows : nullptr;
        switch (model) {
            case SimulatedModel::SEIRD: run_with(build_seird(set), t_start, start, t_end, observer, flows); break;
            case SimulatedModel::SEIRD_VARA: run_with(build_vara(set), t_start, start, t_end, observer, flows); break;
            case SimulatedModel::SEIRD_CK: run_with(build_ck(set), t_start, start, t_end, observer, flows); break;
        }
        observer.require_reached(t_end);
    }

    // The weekday factors of a set, normalised to mean 1.
    std::vector<double> weekday_factors(const EVarManager<EFloat64>& set) const {
        std::vector<double> w;
        double sum = 0.0;
        for (const auto& slot : reporting.weekday) {
            w.push_back(value_of(slot, set));
            sum += w.back();
        }
        if (!(sum > 0.0) || !std::isfinite(sum))
            simulation_detail::invalid("weekday_effect needs factors of a positive, finite sum, got " +
                                       simulation_detail::exact(sum));
        for (double& x : w) x *= 7.0 / sum;
        return w;
    }

    // The daily delay probabilities of a set: fixed ones are discretised once.
    std::vector<double> delay_of(const EVarManager<EFloat64>& set) const {
        if (!reporting.delay) return {1.0};
        if (!fixed_delay_.empty()) return fixed_delay_;
        return discretised_delay(*reporting.delay, value_of(reporting.delay_mean, set),
                                 value_of(reporting.delay_sd, set));
    }

    // An enclosure of the sum of w[m] x[-m] for m < n, the weights w >= 0
    // taken as exact: the sums of the values and of either bound, widened by
    // the bound on their rounding, gamma_(n + 1) times the sum of the terms'
    // magnitudes (itself rounded up), so that a day's report costs plain
    // arithmetic, not interval operations.
    static EFloat64 delayed_sum(const double* w, std::size_t n, const EFloat64* x) {
        double value = 0.0, low = 0.0, high = 0.0, magnitude = 0.0;
        for (std::size_t m = 0; m < n; ++m) {
            const EFloat64& xm = *(x - static_cast<std::ptrdiff_t>(m));
            value += w[m] * xm.value;
            low += w[m] * xm.low;
            high += w[m] * xm.high;
            magnitude += w[m] * std::fmax(std::fabs(xm.low), std::fabs(xm.high));
        }
        const double u = std::numeric_limits<double>::epsilon() / 2.0, k = static_cast<double>(n + 1) * u;
        const double error = magnitude * (k / (1.0 - 2.0 * k));
        return EFloat64::rounded(value, low - error, high + error);
    }

    // The tailored rows into out, the flows turned into counts between
    // targets through the observation model.
    void counts(Observer& observer, const EVarManager<EFloat64>& set, double t_start,
                const std::vector<EFloat64>& targets, std::vector<EFloat64>& out) const {
        const std::size_t n = targets.size(), k = observed.size();
        out = std::move(observer.at_targets.rows());
        if (!observes_flows()) return;
        const bool scaled = !reporting.fraction.name.empty() || reporting.fraction.value != 1.0;
        const EFloat64 fraction(value_of(reporting.fraction, set));
        if (!observer.by_day) {
            for (std::size_t o = 0; o < k; ++o) {
                if (!observed[o].is_flow()) continue;
                for (std::size_t j = n; j-- > 1;) out[j * k + o] = out[j * k + o] - out[(j - 1) * k + o];
                if (scaled)
                    for (std::size_t j = 0; j < n; ++j) out[j * k + o] = fraction * out[j * k + o];
            }
            return;
        }
        const std::vector<double> delay = delay_of(set);
        const std::vector<double> weekday = reporting.weekday.empty() ? std::vector<double>() : weekday_factors(set);
        const std::vector<EFloat64>& totals = observer.at_days.rows();
        const std::size_t days = observer.day_targets.size(), f = observer.flow_columns.size();
        std::vector<EFloat64> daily(days), reported(days);
        std::vector<double> weights(std::min(delay.size(), days));
        for (std::size_t c = 0; c < f; ++c) {
            for (std::size_t i = 0; i < days; ++i)
                daily[i] = i == 0 ? totals[c] : totals[i * f + c] - totals[(i - 1) * f + c];
            for (std::size_t i = 0; i < days; ++i) {
                // Day i's report: fraction x its weekday's factor x the days
                // before it weighted by the delay.
                const double factor = (scaled ? fraction.value : 1.0) * (weekday.empty() ? 1.0 : weekday[i % 7]);
                const std::size_t terms = std::min(i + 1, weights.size());
                for (std::size_t m = 0; m < terms; ++m) weights[m] = factor * delay[m];
                reported[i] = delayed_sum(weights.data(), terms, daily.data() + i);
            }
            // Each target's count: the reported days since the one before.
            const std::size_t o = observer.flow_columns[c];
            std::size_t i = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const auto upto = static_cast<std::size_t>(targets[j].value - t_start);
                EFloat64 sum;
                for (; i <= upto && i < days; ++i) sum += reported[i];
                out[j * k + o] = sum;
            }
        }
    }
};

}  // namespace calib
