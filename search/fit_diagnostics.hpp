#pragma once
// The verdict on an estimate: did the refinement converge, which parameters
// sit on a bound, which ones the data do not determine, and how far apart
// the refined optima of several starts ended. Each finding also as a text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "search/levenberg_marquardt.hpp"

namespace calib {

struct CorrelatedPair {
    std::string first, second;
    double correlation = 0.0;  // NaN: only a combination of the two is determined
};

struct FitDiagnostics {
    bool converged = false;
    std::string stop = "not refined";  // why the refinement ended
    int refinement_iterations = 0;
    int screened = 0;                  // candidate starts that took the first steps
    int restarts = 0;                  // starts refined to the end
    std::vector<double> restart_errors;  // the refined error of every start, in start order
    double restart_spread = 0.0;  // largest distance of a refined optimum from the best, in ranges
    // The refined optimum apart from the best (more than 1 % of a range) that
    // the data reject least: its error, distance (in ranges) and likelihood
    // ratio statistic 2 (log L_best - log L_it); infinite while there is none.
    double rival_error = std::numeric_limits<double>::quiet_NaN();
    double rival_distance = std::numeric_limits<double>::quiet_NaN();
    double rival_likelihood_ratio = std::numeric_limits<double>::infinity();
    std::vector<double> rival_point;
    double best_error = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> at_bound, unidentifiable, warnings;
    std::vector<CorrelatedPair> correlated;
};

namespace diagnostics_detail {

// Within 1e-8 of the range from a bound; -1 lower, 1 upper, 0 inside.
inline int bound_side(double x, double lo, double hi) {
    const double margin = 1e-8 * (hi - lo);
    if (x - lo <= margin) return -1;
    if (hi - x <= margin) return 1;
    return 0;
}

inline std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}

inline double column_cosine(const std::vector<double>& J, std::size_t m, std::size_t p, std::size_t a,
                            std::size_t b) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        ab += J[i * p + a] * J[i * p + b];
        aa += J[i * p + a] * J[i * p + a];
        bb += J[i * p + b] * J[i * p + b];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

inline void add_unique(std::vector<std::string>& list, const std::string& name) {
    for (const std::string& n : list)
        if (n == name) return;
    list.push_back(name);
}

}  // namespace diagnostics_detail

// 2 (log L_best - log L) of a second optimum up to which it lies inside the
// 95 % likelihood-ratio interval of every parameter (the chi-square
// quantile with one degree of freedom): the profile of each parameter at
// the rival's value is at least the rival's likelihood.
constexpr double rival_threshold = 3.841458820694124;

// A second optimum the data do not reject against the best, outside the
// Wald 95 % interval of some parameter: one estimate with its Wald
// intervals then says less than the data allow. Only the parameters the
// data determine count: along an undetermined one the optima differ by
// construction, and that has its own finding.
inline void note_rival(FitDiagnostics& d, const std::vector<std::string>& names, const Box& box,
                       const std::vector<double>& x, const std::vector<double>& cov) {
    using namespace diagnostics_detail;
    const std::size_t p = x.size();
    if (!(d.rival_likelihood_ratio <= rival_threshold) || d.rival_point.size() != p) return;
    double apart = 0.0;
    bool beyond_wald = cov.size() != p * p;  // without a covariance there is no interval to compare
    for (std::size_t j = 0; j < p; ++j) {
        const bool settled = std::count(d.at_bound.begin(), d.at_bound.end(), names[j]) == 0 &&
                             std::count(d.unidentifiable.begin(), d.unidentifiable.end(), names[j]) == 0;
        if (!settled) continue;
        const double difference = std::fabs(d.rival_point[j] - x[j]);
        apart = std::max(apart, difference / (box.upper[j] - box.lower[j]));
        beyond_wald = beyond_wald || difference > 1.959963984540054 * std::sqrt(cov[j * p + j]);
    }
    if (!(apart > 0.01) || !beyond_wald) return;
    d.warnings.push_back("refined optima differ: another optimum " + number(apart) + " of a range away has error " +
                         number(d.rival_error) + " (" + number(d.rival_error / d.best_error) +
                         " times the best), inside every parameter's 95 % likelihood-ratio interval but outside "
                         "the Wald intervals: the data do not single out one estimate");
}

// Pairs with |correlation| > 0.99. A parameter that the covariance leaves
// undetermined (NaN) while its Jacobian column is (nearly) parallel to a
// determined one's is paired with the closest such column.
inline std::vector<CorrelatedPair> correlated_pairs(const std::vector<std::string>& names,
                                                    const std::vector<double>& cov, const std::vector<double>& J,
                                                    const std::vector<bool>& held) {
    using diagnostics_detail::column_cosine;
    const std::size_t p = names.size();
    const std::size_t m = p > 0 ? J.size() / p : 0;
    std::vector<CorrelatedPair> pairs;
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a + 1; b < p; ++b) {
            if (held[a] || held[b]) continue;
            const double c = cov[a * p + b] / std::sqrt(cov[a * p + a] * cov[b * p + b]);
            if (std::fabs(c) > 0.99) pairs.push_back({names[a], names[b], c});
        }
    for (std::size_t b = 0; b < p && m > 0; ++b) {
        if (held[b] || !std::isnan(cov[b * p + b])) continue;
        std::size_t closest = p;
        double best = 0.99;
        for (std::size_t a = 0; a < p; ++a) {
            if (a == b || held[a]) continue;
            const double c = std::fabs(column_cosine(J, m, p, a, b));
            if (c > best) best = c, closest = a;
        }
        if (closest < p)
            pairs.push_back({names[std::min(closest, b)], names[std::max(closest, b)],
                             std::numeric_limits<double>::quiet_NaN()});
    }
    return pairs;
}

// Parameters whose standard error is NaN or beyond 10 times their range,
// and pairs the data do not tell apart.
inline void note_undetermined(FitDiagnostics& d, const std::vector<std::string>& names, const Box& box,
                              const std::vector<double>& cov, const std::vector<double>& J,
                              const std::vector<bool>& held) {
    using namespace diagnostics_detail;
    const std::size_t p = names.size();
    for (std::size_t j = 0; j < p; ++j) {
        if (held[j]) continue;
        const double se = std::sqrt(cov[j * p + j]), range = box.upper[j] - box.lower[j];
        if (std::isnan(se)) {
            add_unique(d.unidentifiable, names[j]);
            d.warnings.push_back(names[j] + " is not determined by the data: its standard error is NaN");
        } else if (se > 10.0 * range) {
            add_unique(d.unidentifiable, names[j]);
            d.warnings.push_back(names[j] + " is not determined by the data: its standard error " + number(se) +
                                 " exceeds 10 times its range");
        }
    }
    d.correlated = correlated_pairs(names, cov, J, held);
    for (const CorrelatedPair& pair : d.correlated) {
        add_unique(d.unidentifiable, pair.first);
        add_unique(d.unidentifiable, pair.second);
        d.warnings.push_back(pair.first + " and " + pair.second + " are not determined separately: " +
                             (std::isnan(pair.correlation) ? std::string("the data determine only a combination")
                                                           : "their correlation is " + number(pair.correlation)));
    }
}

// The findings at point x of the box; cov is the covariance with the
// parameters on a bound held fixed (NaN rows), J the Jacobian it came from
// (may be empty). Texts name each finding once.
inline void diagnose(FitDiagnostics& d, const std::vector<std::string>& names, const Box& box,
                     const std::vector<double>& x, const std::vector<double>& cov, const std::vector<double>& J) {
    using namespace diagnostics_detail;
    const std::size_t p = names.size();
    std::vector<bool> held(p, false);
    if (d.stop == "iteration cap")
        d.warnings.push_back("the refinement stopped at its iteration cap after " +
                             std::to_string(d.refinement_iterations) + " steps: the estimate may not be an optimum");
    for (std::size_t j = 0; j < p && x.size() == p; ++j) {
        const int side = bound_side(x[j], box.lower[j], box.upper[j]);
        if (side == 0) continue;
        held[j] = true;
        d.at_bound.push_back(names[j]);
        d.warnings.push_back(names[j] + " ends at its " + (side < 0 ? "lower" : "upper") + " bound " +
                             number(side < 0 ? box.lower[j] : box.upper[j]) +
                             ": its standard error is NaN and the others' covariance holds it fixed");
    }
    if (cov.size() == p * p) note_undetermined(d, names, box, cov, J, held);
    note_rival(d, names, box, x, cov);
}

}  // namespace calib
