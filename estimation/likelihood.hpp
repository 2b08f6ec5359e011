#pragma once
// How far a simulated series lies from the observed one, for every
// likelihood the evaluation offers: the error of a set (what an optimizer
// minimises), a residual vector whose sum of squares is that error up to a
// constant (what least squares refines) and the log-likelihood (what models
// are compared by). Every workload that scores sets goes through here.
//
// "gaussian" is the sum of squared differences, optionally weighted per
// series. The count likelihoods score the negative log-likelihood with all
// constant terms; for them the simulated series is the expected count.
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/observed_data.hpp"
#include "numbers/e_float64.hpp"
#include "numbers/e_var_manager.hpp"

namespace calib {

enum class LikelihoodKind { Gaussian, Poisson, NegativeBinomial };

inline const char* likelihood_name(LikelihoodKind kind) {
    switch (kind) {
        case LikelihoodKind::Gaussian: return "gaussian";
        case LikelihoodKind::Poisson: return "poisson";
        case LikelihoodKind::NegativeBinomial: return "negative_binomial";
    }
    return "gaussian";
}

inline LikelihoodKind likelihood_kind(const std::string& name) {
    for (LikelihoodKind k : {LikelihoodKind::Gaussian, LikelihoodKind::Poisson, LikelihoodKind::NegativeBinomial})
        if (name == likelihood_name(k)) return k;
    throw std::invalid_argument("set_likelihood: the kind must be \"gaussian\", \"poisson\" or \"negative_binomial\", "
                                "got \"" + name + "\"");
}

namespace likelihood_detail {

inline double infinity() { return std::numeric_limits<double>::infinity(); }

inline std::string number(double x) {
    std::ostringstream os;
    os.precision(17);
    os << x;
    return os.str();
}

// -log P(y | mean mu), constants included; +infinity where the mean cannot
// have produced the count. A zero count with a mean <= 0 scores as mean 0
// (probability 1), so rounding noise around an empty day fails nothing.
inline double poisson_term(double y, double mu) {
    if (!(mu > 0.0)) return y == 0.0 && !std::isnan(mu) ? 0.0 : infinity();
    return mu - (y == 0.0 ? 0.0 : y * std::log(mu)) + std::lgamma(y + 1.0);
}

// Variance mu + mu^2 / k.
inline double negative_binomial_term(double y, double mu, double k) {
    if (!(k > 0.0) || !std::isfinite(k)) return infinity();
    if (!(mu > 0.0)) return y == 0.0 && !std::isnan(mu) ? 0.0 : infinity();
    const double spread = k * std::log1p(mu / k);
    if (y == 0.0) return spread;
    return std::lgamma(k) + std::lgamma(y + 1.0) - std::lgamma(y + k) + spread + y * (std::log(k + mu) - std::log(mu));
}

// -log P(y | mean y) of a Poisson count: no mean and no dispersion scores a
// count better (a negative binomial is a mixture of Poissons), so the
// residuals below measure from it.
inline double saturated_term(double y) { return (y == 0.0 ? 0.0 : y - y * std::log(y)) + std::lgamma(y + 1.0); }

// The term's excess over its minimum in mu (reached at mu = y), computed
// without forming the two near-equal terms.
inline double poisson_excess(double y, double mu) {
    if (y == 0.0) return mu;
    const double t = (mu - y) / y;
    return y * (t - std::log1p(t));
}

inline double negative_binomial_excess(double y, double mu, double k) {
    if (y == 0.0) return k * std::log1p(mu / k);
    return -y * std::log1p((mu - y) / y) + (y + k) * std::log1p((mu - y) / (k + y));
}

// The negative binomial term at mu = y above the saturated Poisson term:
// what the dispersion alone costs.
inline double dispersion_excess(double y, double k) {
    if (y == 0.0) return 0.0;
    return std::lgamma(k) - std::lgamma(y + k) + k * std::log1p(y / k) + y * std::log(k + y) - y;
}

inline double signed_root(double y, double mu, double excess) {
    const double r = std::sqrt(2.0 * std::max(excess, 0.0));
    return y >= mu ? r : -r;
}

}  // namespace likelihood_detail

struct Likelihood {
    LikelihoodKind kind = LikelihoodKind::Gaussian;
    double dispersion = std::numeric_limits<double>::quiet_NaN();  // k when fixed
    std::string dispersion_name;                                   // k when estimated
    std::vector<double> series_weights;                            // gaussian only; empty: all 1

    bool counts() const { return kind != LikelihoodKind::Gaussian; }

    // The k of a set: fixed, or the set's value of the estimated parameter
    // (NaN when the set lacks it, which scores the set as failed).
    template <class T>
    double dispersion_of(const EVarManager<T>& set) const {
        if (kind != LikelihoodKind::NegativeBinomial || dispersion_name.empty()) return dispersion;
        const int at = set.contains_position(dispersion_name);
        return at < 0 ? std::numeric_limits<double>::quiet_NaN()
                      : set.params[static_cast<std::size_t>(at)].get_value_as_double();
    }

    // -log P(y | mu, k) of one observed value; +infinity when mu or k cannot
    // have produced it.
    double term(double y, double mu, double k) const {
        return kind == LikelihoodKind::Poisson ? likelihood_detail::poisson_term(y, mu)
                                               : likelihood_detail::negative_binomial_term(y, mu, k);
    }

    // The error of one set: the (weighted) sum of squares in EFloat64
    // arithmetic, or the negative log-likelihood as a point value. Values not
    // observed (NaN) are left out; a series shorter than the observed one, or
    // any count its mean cannot produce, scores +infinity.
    template <class T>
    T error(const std::vector<T>& observed, const std::vector<T>& simulated, double k) const {
        if (simulated.size() < observed.size()) return failed<T>();
        if (!counts()) return squares(observed, simulated);
        double sum = 0.0;
        for (std::size_t i = 0; i < observed.size(); ++i) {
            if (!is_observed(observed[i])) continue;
            sum += term(observed[i].value, simulated[i].value, k);
        }
        return std::isfinite(sum) ? T(sum) : failed<T>();
    }

    // Residuals r with sum r^2 = 2 (error - constant_of(observed)) for the
    // count likelihoods (deviance residuals, then for "negative_binomial" one
    // dispersion residual per value), and r = sqrt(w) (observed - simulated)
    // with sum r^2 = error for "gaussian". A value not observed keeps its
    // slot at zero; empty when the set scores as failed.
    template <class T>
    std::vector<double> residuals(const std::vector<T>& observed, const std::vector<T>& simulated, double k) const {
        using namespace likelihood_detail;
        const std::size_t m = observed.size();
        if (simulated.size() < m) return {};
        const bool nb = kind == LikelihoodKind::NegativeBinomial;
        std::vector<double> r(nb ? 2 * m : m, 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            if (!is_observed(observed[i])) continue;
            const double y = observed[i].value, mu = simulated[i].value;
            if (!counts()) {
                const double w = weight(i, m);
                r[i] = w == 1.0 ? -(simulated[i] - observed[i]).value : std::sqrt(w) * (y - mu);
                continue;
            }
            if (!std::isfinite(term(y, mu, k))) return {};
            const double mean = std::max(mu, 0.0);
            r[i] = signed_root(y, mean, nb ? negative_binomial_excess(y, mean, k) : poisson_excess(y, mean));
            if (nb) r[m + i] = std::sqrt(2.0 * std::max(dispersion_excess(y, k), 0.0));
        }
        return r;
    }

    // What the error exceeds the residuals' half sum of squares by: the
    // saturated Poisson terms of the counts; 0 for "gaussian".
    template <class T>
    double constant_of(const std::vector<T>& observed) const {
        if (!counts()) return 0.0;
        double c = 0.0;
        for (const T& y : observed)
            if (is_observed(y)) c += likelihood_detail::saturated_term(y.value);
        return c;
    }

    // The error of a point from its residuals' sum of squares.
    template <class T>
    double error_from_residuals(double sum_of_squares, const std::vector<T>& observed) const {
        return counts() ? 0.5 * sum_of_squares + constant_of(observed) : sum_of_squares;
    }

    // log L of a set from its error. "gaussian": normal errors of variance
    // sigma^2 / w with sigma^2 = error / m profiled out (m the observed
    // values), -m/2 (log(2 pi sigma^2) + 1) + sum log(w) / 2.
    template <class T>
    double log_likelihood(double error, const std::vector<T>& observed) const {
        if (counts()) return -error;
        const std::size_t m = observed.size();
        double n = 0.0, log_weights = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            if (!is_observed(observed[i])) continue;
            n += 1.0;
            log_weights += std::log(weight(i, m));
        }
        const double pi = 3.14159265358979323846;
        return -0.5 * n * (std::log(2.0 * pi * error / n) + 1.0) + 0.5 * log_weights;
    }

    // std::invalid_argument when an estimated dispersion is not among the
    // parameters being estimated, before any set is simulated.
    void require_estimated(const std::vector<std::string>& names) const {
        if (kind != LikelihoodKind::NegativeBinomial || dispersion_name.empty()) return;
        for (const auto& n : names)
            if (n == dispersion_name) return;
        throw std::invalid_argument("the dispersion parameter '" + dispersion_name +
                                    "' of the \"negative_binomial\" likelihood is not among the parameters being "
                                    "estimated");
    }

    // Parameters the likelihood estimates besides those named: sigma^2.
    int profiled_parameters() const { return counts() ? 0 : 1; }

    // std::invalid_argument naming the first value a count likelihood cannot
    // take (negative or infinite) and its time, and the weights that do not
    // fit the series.
    template <class T>
    void check(const std::vector<T>& times, const std::vector<T>& values, const std::string& who) const {
        const std::size_t series = times.empty() ? 0 : values.size() / times.size();
        if (!series_weights.empty() && series_weights.size() != series)
            throw std::invalid_argument(who + ": " + std::to_string(series_weights.size()) +
                                        " series weights for " + std::to_string(series) + " observed series");
        if (!counts()) return;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double y = values[i].value;
            if (std::isnan(y) || (y >= 0.0 && std::isfinite(y))) continue;
            const std::size_t row = series ? i / series : 0;
            throw std::invalid_argument(
                who + ": the \"" + likelihood_name(kind) + "\" likelihood needs observed counts >= 0, got " +
                likelihood_detail::number(y) + " at time " +
                (row < times.size() ? likelihood_detail::number(times[row].value) : std::string("?")) +
                (series > 1 ? " (series " + std::to_string(i % series) + ")" : std::string()));
        }
    }

private:
    template <class T>
    static T failed() {
        T worst;
        worst.value = worst.low = worst.high = likelihood_detail::infinity();
        return worst;
    }

    // The series of value i is i modulo the series count.
    double weight(std::size_t i, std::size_t m) const {
        if (series_weights.empty()) return 1.0;
        const std::size_t s = series_weights.size();
        return m % s == 0 ? series_weights[i % s] : 1.0;
    }

    template <class T>
    T squares(const std::vector<T>& observed, const std::vector<T>& simulated) const {
        T error;
        for (std::size_t i = 0; i < observed.size(); ++i) {
            if (!is_observed(observed[i])) continue;
            const T d = simulated[i] - observed[i];
            if (series_weights.empty())
                error += d * d;
            else
                error += T(weight(i, observed.size())) * (d * d);
        }
        return error;
    }
};

}  // namespace calib
