#pragma once
// A simulation described by data instead of a function of the caller: which
// model, its constructor arguments and start state (numbers, or names of the
// parameters being estimated), which series are observed, and how the model
// is run. Every call builds its own model instance, so calls on several
// threads at once share nothing and need no lock.
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"
#include "models/seird.hpp"
#include "models/seird_ck.hpp"
#include "models/seird_vara.hpp"
#include "solvers/input_checks.hpp"
#include "solvers/result_series.hpp"

namespace calib {

enum class SimulatedModel { SEIRD, SEIRD_VARA, SEIRD_CK };
enum class SimulationMethod { Run, RunLinearImplicit };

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
    enum class Kind { State, CumulatedInfected, CumulatedExposed };
    Kind kind = Kind::State;
    int index = 0;  // the flat state index, or the region of a cumulated series
};

// The models' step settings; unset ones keep the model's defaults.
struct StepSettings {
    std::optional<double> minimum_stepsize;
    std::optional<double> linear_implicit_maximum_stepsize;
    std::optional<double> linear_implicit_tol;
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
        return names;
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
    // and, per time point, one value per observed series (times scale).
    std::pair<State, State> simulate(double t_start, double t_end, const EVarManager<EFloat64>& set) const {
        if (!(t_end >= t_start))
            simulation_detail::invalid("t_end " + std::to_string(t_end) + " lies before t_start " +
                                       std::to_string(t_start));
        const State start = start_state(set);
        switch (model) {
            case SimulatedModel::SEIRD: {
                auto m = build_seird(set);
                return observe(t_end, run_model(m, t_start, start, t_end), [](const ObservedSeries&) { return State(); });
            }
            case SimulatedModel::SEIRD_VARA: {
                auto m = build_vara(set);
                auto result = run_model(m, t_start, start, t_end);
                return observe(t_end, std::move(result), [&m](const ObservedSeries& o) {
                    return o.kind == ObservedSeries::Kind::CumulatedExposed ? m.cumulated_exposed
                                                                           : m.cumulated_infected;
                });
            }
            case SimulatedModel::SEIRD_CK: {
                auto m = build_ck(set);
                auto result = m.run_linear_implicit(t_start, start, t_end);
                return observe(t_end, std::move(result), [&m](const ObservedSeries& o) {
                    const auto& all =
                        o.kind == ObservedSeries::Kind::CumulatedExposed ? m.cumulated_exposed : m.cumulated_infected;
                    return all.at(static_cast<std::size_t>(o.index));
                });
            }
        }
        return {};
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

    std::size_t regions() const {
        if (model != SimulatedModel::SEIRD_CK || arguments.empty() || arguments[0].entries.empty()) return 1;
        const double n = arguments[0].entries[0].value;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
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
        if (model == SimulatedModel::SEIRD)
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

    template <class Model>
    meshwork::epi::ResultSeries run_model(Model& m, double t_start, const State& start, double t_end) const {
        return method == SimulationMethod::Run ? m.run(t_start, start, t_end)
                                               : m.run_linear_implicit(t_start, start, t_end);
    }

    // The observed columns of a run, time-major; cumulated(o) gives the
    // cumulated series that o names.
    template <class Cumulated>
    std::pair<State, State> observe(double t_end, meshwork::epi::ResultSeries result, Cumulated cumulated) const {
        auto& [times, states] = result;
        if (times.empty() || times.back() < t_end)
            simulation_detail::invalid("the run ended at " + (times.empty() ? "its start" : std::to_string(times.back())) +
                                       ", before the last observed time " + std::to_string(t_end) +
                                       " (is minimum_stepsize below linear_implicit_maximum_stepsize?)");
        const std::size_t n = times.size(), dim = states.size() / n, k = observed.size();
        State values(n * k);
        for (std::size_t o = 0; o < k; ++o) {
            const ObservedSeries& series = observed[o];
            if (series.kind == ObservedSeries::Kind::State) {
                const auto c = static_cast<std::size_t>(series.index);
                for (std::size_t i = 0; i < n; ++i) values[i * k + o] = states[i * dim + c] * scale[o];
            } else {
                const State& column = cumulated(series);
                for (std::size_t i = 0; i < n && i < column.size(); ++i) values[i * k + o] = column[i] * scale[o];
            }
        }
        return {std::move(times), std::move(values)};
    }
};

}  // namespace calib
