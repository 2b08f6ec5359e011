/*
 * Gives Python the density and the draws of a prior, and runs a posterior sampler over an
 * evaluation. Priors arrive as (kind, a, b) tuples and all pass through prior_of, so a run and the
 * two prior functions accept the same kinds. run_sampler reads the whole spec into C++ values
 * under the interpreter lock, run_unlocked does the run without it, and the flat results are
 * copied into numpy arrays once the lock is back. An interrupt or a stop leaves the run as a
 * stored exception, which is rethrown to the caller.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "console/run_stop.hpp"
#include "estimation/epidemics_evaluation.hpp"
#include "estimation/posterior_sampler.hpp"
#include "estimation/posterior_target.hpp"
#include "estimation/prior.hpp"
#include "python/exclusive_use.hpp"
#include "python/python_adapter.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using Evaluation = calib::EpidemicsEvaluation<calib::EFloat64, calib::ConfigComputation::Local,
                                              calib::ConfigOutput::Direct>;

namespace {

// The match is exact, so "Normal" is refused. An unknown name raises ValueError before any density
// or draw is computed.
calib::PriorKind prior_kind(const std::string& name) {
    static const std::map<std::string, calib::PriorKind> kinds{
        {"uniform", calib::PriorKind::Uniform},       {"normal", calib::PriorKind::Normal},
        {"lognormal", calib::PriorKind::LogNormal},   {"gamma", calib::PriorKind::Gamma},
        {"halfnormal", calib::PriorKind::HalfNormal}, {"beta", calib::PriorKind::Beta}};
    const auto found = kinds.find(name);
    if (found == kinds.end()) throw py::value_error("unknown prior kind '" + name + "'");
    return found->second;
}

using PriorTuple = std::tuple<std::string, double, double>;

// The two numbers are handed on in the order given and mean what the kind makes of them, so the
// order inside the tuple is part of the contract with the Python side.
calib::Prior prior_of(const PriorTuple& t) {
    return calib::Prior::make(prior_kind(std::get<0>(t)), std::get<1>(t), std::get<2>(t));
}

// The prior is built before the loop, so an unknown kind raises even when x is empty. forcecast
// converts integer input to doubles on the way in.
py::array_t<double> prior_logpdf(const PriorTuple& description, const py::array_t<double, py::array::forcecast>& x) {
    const calib::Prior prior = prior_of(description);
    py::array_t<double> out(x.request().shape);
    const double* in = x.data();
    double* o = out.mutable_data();
    for (py::ssize_t i = 0; i < x.size(); ++i) o[i] = prior.log_density(in[i]);
    return out;
}

py::array_t<double> prior_sample(const PriorTuple& description, long long n, std::uint64_t seed) {
    // Tested while n is still signed: in the cast to size_t below, -1 would turn into an enormous
    // count.
    if (n < 0) throw py::value_error("sample: n must be at least 0, got " + std::to_string(n));
    constexpr long long max_draws = 1LL << 27;  // 1 GiB of doubles: more is a typo, and would exhaust memory
    if (n > max_draws)
        throw py::value_error("sample: n must be at most " + std::to_string(max_draws) + " (1 GiB of draws), got " +
                              std::to_string(n));
    const auto draws = calib::draw_prior(prior_of(description), static_cast<std::size_t>(n), seed);
    // Built from a bare pointer without an owner, the array copies the draws, so the vector may go
    // at the return.
    return py::array_t<double>(static_cast<py::ssize_t>(draws.size()), draws.data());
}

// The product of shape has to equal values.size(), since the copy runs over all of values whatever
// the shape: {2, 3, 4} needs 24 of them. It creates a Python object, so the lock must be held.
py::array_t<double> shaped(const std::vector<double>& values, std::vector<py::ssize_t> shape) {
    py::array_t<double> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The native run, with the interpreter lock released for its batches (the
// evaluation takes it back for a Python simulation's calls); Ctrl-C ends it
// after the batch in progress.
calib::SamplerOutput run_unlocked(Evaluation& evaluation, calib::SampledParameters parameters,
                                  calib::SamplerOptions options, bool unconstrained) {
    // Declared first, so it is released last, after the sampler and the target are gone, and on
    // the throwing paths too.
    const ExclusiveUse exclusive(evaluation);
    // Stands outside the try block because the check writes to it during the run and the handler
    // below reads it afterwards.
    std::exception_ptr signal;
    const calib::InterruptCheck interrupted = python_adapter::interrupt_check(signal);
    try {
        calib::PosteriorTarget<Evaluation> target(evaluation, std::move(parameters), interrupted, unconstrained);
        calib::PosteriorSampler<calib::PosteriorTarget<Evaluation>> sampler(target, std::move(options));
        return sampler.run();
    } catch (const calib::RunInterrupted&) {
        // RunInterrupted just ends the run; the Python error to raise is the one the interrupt
        // check kept in signal.
        std::rethrow_exception(signal);
    } catch (const calib::RunStopped& stop) {
        std::rethrow_exception(stop.cause);
    }
}

py::dict run_sampler(Evaluation& evaluation, const py::dict& spec) {
    calib::SampledParameters parameters;
    parameters.names = spec["names"].cast<std::vector<std::string>>();
    parameters.low = spec["low"].cast<std::vector<double>>();
    parameters.high = spec["high"].cast<std::vector<double>>();
    // An unknown kind raises here, while the lock is still held and nothing has run.
    for (const auto& p : spec["priors"].cast<std::vector<PriorTuple>>()) parameters.priors.push_back(prior_of(p));
    parameters.fixed_names = spec["fixed_names"].cast<std::vector<std::string>>();
    parameters.fixed_values = spec["fixed_values"].cast<std::vector<double>>();
    parameters.sigma = spec["sigma"].cast<int>();
    parameters.fixed_sigma = spec["fixed_sigma"].cast<double>();
    calib::SamplerOptions options;
    const auto method = spec["method"].cast<std::string>();
    // Ensemble is the branch for every name not listed, so a new method needs its own line here or
    // it would run as Ensemble.
    options.method = method == "adaptive" ? calib::SamplerMethod::Adaptive
                     : method == "slice"  ? calib::SamplerMethod::Slice
                     : method == "mixture" ? calib::SamplerMethod::Mixture
                                          : calib::SamplerMethod::Ensemble;
    options.chains = spec["chains"].cast<std::size_t>();
    options.draws = spec["draws"].cast<std::size_t>();
    options.tune = spec["tune"].cast<std::size_t>();
    options.thin = spec["thin"].cast<std::size_t>();
    options.temperatures = spec["temperatures"].cast<std::vector<double>>();
    options.seed = spec["seed"].cast<std::uint64_t>();
    options.centre = spec["centre"].cast<std::vector<double>>();
    options.start_covariance = spec["start_covariance"].cast<std::vector<double>>();
    options.proposal_covariance = spec["proposal_covariance"].cast<std::vector<double>>();
    const bool unconstrained = spec["unconstrained"].cast<bool>();
    calib::SamplerOutput out;
    {
        // The block ends the release before the arrays below are made. When the run throws,
        // unwinding takes the lock back before pybind11 turns the exception into a Python one.
        const py::gil_scoped_release unlocked;
        out = run_unlocked(evaluation, std::move(parameters), std::move(options), unconstrained);
    }
    const auto c = static_cast<py::ssize_t>(out.chains), n = static_cast<py::ssize_t>(out.draws),
               d = static_cast<py::ssize_t>(out.dimension);
    py::dict result;
    // Row-major: coordinate k of draw j in chain i is points[(i * n + j) * d + k]. With n = 100
    // and d = 3, the first value of chain 1 is at 300.
    result["draws"] = shaped(out.points, {c, n, d});
    result["log_posterior"] = shaped(out.log_posterior, {c, n});
    result["log_likelihood"] = shaped(out.log_likelihood, {c, n});
    result["acceptance"] = shaped(out.acceptance, {c});
    // Its length is its own and not tied to the number of chains, so it is taken from the vector.
    result["swap_acceptance"] = shaped(out.swap_acceptance, {static_cast<py::ssize_t>(out.swap_acceptance.size())});
    result["simulations"] = out.simulations;
    result["failures"] = out.failures;
    return result;
}

}  // namespace

// _run_sampler is bound without a call guard that drops the lock, because it has to read spec
// first; it releases the lock itself.
void register_sampler(py::module_& m) {
    m.def("_prior_logpdf", &prior_logpdf, py::arg("prior"), py::arg("x"),
          "Log density of a prior (kind, a, b) at every element of x.");
    m.def("_prior_sample", &prior_sample, py::arg("prior"), py::arg("n"), py::arg("seed"),
          "n draws of a prior (kind, a, b) from a 64-bit seed.");
    m.def("_run_sampler", &run_sampler, py::arg("evaluation"), py::arg("spec"),
          "Runs a posterior sampler on the evaluation's batches; spec is made by morvane's sampling layer.");
}
