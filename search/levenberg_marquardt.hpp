#pragma once
// Bounded Levenberg-Marquardt least squares on residuals that come in
// batches, so that the simulations of one step run side by side, and the
// Gauss-Newton covariance at its answer. The linear algebra runs on the
// module's Householder QR.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "solvers/dense_kernels.hpp"

namespace calib {

// Residual vectors of a batch of points, in batch order; an empty vector
// marks a point that could not be evaluated.
using ResidualBatch = std::function<std::vector<std::vector<double>>(const std::vector<std::vector<double>>&)>;

struct Box {
    std::vector<double> lower, upper;
};

// A point with its residuals and their forward-difference Jacobian d r / d x
// (row-major, one row per residual).
struct Linearization {
    std::vector<double> x, residuals, jacobian;
    double sse = std::numeric_limits<double>::infinity();
    bool complete = false;  // the residuals and every column are known
};

inline double sum_of_squares(const std::vector<double>& r) {
    double s = 0.0;
    for (double v : r) s += v * v;
    return s;
}

namespace lm_detail {

// Relative to the coordinate's magnitude, or to the width of its range near
// zero; backwards where a forward step would leave the box. 0 for a range
// too narrow to step in: that column then stays zero.
inline double difference_step(double x, double lo, double hi) {
    const double h = std::sqrt(std::numeric_limits<double>::epsilon()) * std::max(std::fabs(x), 1e-3 * (hi - lo));
    if (!(h > 0.0)) return 0.0;
    if (x + h <= hi) return h;
    if (x - h >= lo) return -h;
    return hi - x >= x - lo ? (hi - x) / 2.0 : -(x - lo) / 2.0;
}

// The point followed by one point per coordinate moved by its step; a
// coordinate without a step (held, or in a range too narrow) adds none.
inline std::vector<std::vector<double>> stencil(const std::vector<double>& x, const std::vector<double>& steps) {
    std::vector<std::vector<double>> points(1, x);
    for (std::size_t j = 0; j < x.size(); ++j)
        if (steps[j] != 0.0) points.push_back(x), points.back()[j] += steps[j];
    return points;
}

inline Linearization linearize_from(const std::vector<double>& x, const std::vector<double>& steps,
                                    const std::vector<std::vector<double>>& results) {
    Linearization at;
    at.x = x;
    const std::size_t p = x.size();
    const auto stepped = static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(), [](double h) { return h != 0.0; }));
    if (results.size() != stepped + 1 || results[0].empty()) return at;
    at.residuals = results[0];
    at.sse = sum_of_squares(at.residuals);
    const std::size_t m = at.residuals.size();
    at.jacobian.assign(m * p, 0.0);
    for (std::size_t j = 0, k = 1; j < p; ++j) {
        if (steps[j] == 0.0) continue;
        const std::vector<double>& moved = results[k++];
        if (moved.size() != m) return at;
        for (std::size_t i = 0; i < m; ++i) at.jacobian[i * p + j] = (moved[i] - at.residuals[i]) / steps[j];
    }
    at.complete = true;
    return at;
}

inline std::vector<double> column_norms(const std::vector<double>& J, std::size_t m, std::size_t p) {
    std::vector<double> norms(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (std::size_t i = 0; i < m; ++i) s += J[i * p + j] * J[i * p + j];
        norms[j] = std::sqrt(s);
    }
    return norms;
}

// Least-squares solution of the (rows x cols) system A d = b by QR.
inline std::vector<double> qr_least_squares(const std::vector<double>& A, std::size_t rows, std::size_t cols,
                                            const std::vector<double>& b) {
    std::vector<double> Qt(rows * rows), R(rows * cols), y(rows), d(cols);
    const int r = static_cast<int>(rows), c = static_cast<int>(cols);
    meshwork::epi::householder_qr(A.data(), r, c, Qt.data(), R.data());
    meshwork::epi::mat_vec(cols, rows, Qt.data(), rows, b.data(), y.data(), 1.0, 0.0);
    meshwork::epi::back_substitute(R.data(), d.data(), y.data(), c);  // R's top rows, stride cols
    return d;
}

// The damped Gauss-Newton step on the free coordinates: min |r + J d|^2 +
// lambda |D d|^2, D the column norms (floored so that a column the data do
// not see gets no step instead of a division by zero).
inline std::vector<double> damped_step(const Linearization& at, const std::vector<bool>& free, double lambda) {
    const std::size_t p = at.x.size(), m = at.residuals.size();
    std::vector<std::size_t> cols;
    for (std::size_t j = 0; j < p; ++j)
        if (free[j]) cols.push_back(j);
    std::vector<double> step(p, 0.0);
    if (cols.empty()) return step;
    const std::vector<double> norms = column_norms(at.jacobian, m, p);
    const double largest = *std::max_element(norms.begin(), norms.end());
    if (!(largest > 0.0)) return step;
    const std::size_t k = cols.size(), rows = m + k;
    std::vector<double> A(rows * k, 0.0), b(rows, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        b[i] = -at.residuals[i];
        for (std::size_t c = 0; c < k; ++c) A[i * k + c] = at.jacobian[i * p + cols[c]];
    }
    for (std::size_t c = 0; c < k; ++c)
        A[(m + c) * k + c] = std::sqrt(lambda) * std::max(norms[cols[c]], 1e-12 * largest);
    const std::vector<double> d = qr_least_squares(A, rows, k, b);
    for (std::size_t c = 0; c < k; ++c) step[cols[c]] = d[c];
    return step;
}

// Coordinates on a bound whose step points out of the box are held there and
// the step is solved again without them.
inline std::vector<double> bounded_step(const Linearization& at, const Box& box, double lambda) {
    const std::size_t p = at.x.size();
    std::vector<bool> free(p, true);
    for (std::size_t round = 0; round <= p; ++round) {
        const std::vector<double> step = damped_step(at, free, lambda);
        bool held = false;
        for (std::size_t j = 0; j < p; ++j) {
            const bool out = (at.x[j] <= box.lower[j] && step[j] < 0.0) || (at.x[j] >= box.upper[j] && step[j] > 0.0);
            if (free[j] && out) free[j] = false, held = true;
        }
        if (!held) return step;
    }
    return std::vector<double>(p, 0.0);
}

// |r + J d|^2, the error that the linear model predicts for the step d.
inline double predicted_sse(const Linearization& at, const std::vector<double>& d) {
    const std::size_t p = at.x.size(), m = at.residuals.size();
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        double v = at.residuals[i];
        for (std::size_t j = 0; j < p; ++j) v += at.jacobian[i * p + j] * d[j];
        s += v * v;
    }
    return s;
}

inline double norm(const std::vector<double>& v) { return std::sqrt(sum_of_squares(v)); }

}  // namespace lm_detail

namespace lm_detail {

inline std::vector<double> difference_steps(const Box& box, const std::vector<double>& x) {
    std::vector<double> steps(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) steps[j] = difference_step(x[j], box.lower[j], box.upper[j]);
    return steps;
}

}  // namespace lm_detail

// x with its residuals and Jacobian, evaluated as one batch of up to p + 1 points.
inline Linearization linearize(const ResidualBatch& evaluate, const Box& box, const std::vector<double>& x) {
    const std::vector<double> steps = lm_detail::difference_steps(box, x);
    return lm_detail::linearize_from(x, steps, evaluate(lm_detail::stencil(x, steps)));
}

struct RefineSettings {
    double error_change = 1e-12;  // relative decrease of the error of an accepted step
    double step = 1e-10;          // relative length of a step
    double gradient = 1e-10;      // cosine between the residuals and every free column of the Jacobian
    int max_iterations = 200;
    double damping = 1e-3;  // the first step's lambda
};

// Why a refinement ended. Only the iteration cap and an incomplete start
// leave it short of an optimum it could tell.
enum class RefineStop { ErrorChange, Step, Gradient, Damping, ExactFit, IterationCap, Incomplete };

inline const char* refine_stop_name(RefineStop stop) {
    switch (stop) {
        case RefineStop::ErrorChange: return "error change";
        case RefineStop::Step: return "step";
        case RefineStop::Gradient: return "gradient";
        case RefineStop::Damping: return "damping";
        case RefineStop::ExactFit: return "exact fit";
        case RefineStop::IterationCap: return "iteration cap";
        case RefineStop::Incomplete: return "incomplete";
    }
    return "";
}

struct Refinement {
    Linearization at;  // the answer: never worse than the start
    int iterations = 0;
    RefineStop stop = RefineStop::Incomplete;
    bool converged = false;  // ended on a criterion of step, error or gradient, not on the iteration cap or a failure
};

namespace lm_detail {

// The first-order condition inside the box: every column that may still
// move is (nearly) orthogonal to the residuals. A coordinate on a bound
// whose descent direction leaves the box does not count.
inline bool gradient_vanishes(const Linearization& at, const Box& box, double tolerance) {
    const std::size_t p = at.x.size(), m = at.residuals.size();
    const double rnorm = norm(at.residuals);
    if (!(rnorm > 0.0)) return true;
    for (std::size_t j = 0; j < p; ++j) {
        double g = 0.0, c = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            g += at.jacobian[i * p + j] * at.residuals[i];
            c += at.jacobian[i * p + j] * at.jacobian[i * p + j];
        }
        if (!(c > 0.0)) continue;
        // Descent moves x_j by -g: blocked at the lower bound for g > 0, at the upper for g < 0.
        if ((at.x[j] <= box.lower[j] && g > 0.0) || (at.x[j] >= box.upper[j] && g < 0.0)) continue;
        if (std::fabs(g) > tolerance * std::sqrt(c) * rnorm) return false;
    }
    return true;
}

}  // namespace lm_detail

// One refinement a step at a time, so that many can share their batches:
// points() is what to evaluate next (empty once finished) and receive()
// takes its residuals. Each trial point is evaluated together with its
// difference stencil, so an accepted step brings its Jacobian along. Damping
// after Nielsen: relaxed by how well the linear model predicted the
// decrease, doubled while steps fail.
class LeastSquaresStepper {
public:
    // From a point whose residuals are known.
    LeastSquaresStepper(Box box, Linearization start, const RefineSettings& settings = RefineSettings())
        : box_(std::move(box)), settings_(settings), lambda_(settings.damping) {
        out_.at = std::move(start);
        if (out_.at.complete) propose();
        else finished_ = true;
    }

    // From a bare point: its linearization is the first request.
    LeastSquaresStepper(Box box, const std::vector<double>& x, const RefineSettings& settings = RefineSettings())
        : box_(std::move(box)), settings_(settings), lambda_(settings.damping), starting_(true) {
        out_.at.x = x;
        request(x);
    }

    bool finished() const { return finished_; }
    const std::vector<std::vector<double>>& points() const { return points_; }
    const Refinement& result() const { return out_; }
    double damping() const { return lambda_; }

    // The residuals of points(), in their order (empty for a failed point).
    void receive(const std::vector<std::vector<double>>& results) {
        if (finished_) return;
        Linearization next = lm_detail::linearize_from(trial_, steps_, results);
        if (starting_) {
            starting_ = false;
            out_.at = std::move(next);
            if (out_.at.complete) propose();
            else finish(RefineStop::Incomplete);
            return;
        }
        if (next.complete && next.sse < out_.at.sse) {
            const double decrease = out_.at.sse - next.sse;
            const double rho = predicted_ > 0.0 ? decrease / predicted_ : 1.0;
            lambda_ *= std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3));
            growth_ = 2.0;
            const double relative = decrease / out_.at.sse;
            out_.at = std::move(next);
            if (relative < settings_.error_change) return finish(RefineStop::ErrorChange);
        } else {
            lambda_ *= growth_;
            growth_ *= 2.0;
            if (lambda_ > 1e30) return finish(RefineStop::Damping);  // no step decreases the error any more
        }
        propose();
    }

private:
    Box box_;
    RefineSettings settings_;
    Refinement out_;
    double lambda_, growth_ = 2.0, predicted_ = 0.0;
    bool starting_ = false, finished_ = false;
    std::vector<double> trial_, steps_;
    std::vector<std::vector<double>> points_;

    void finish(RefineStop stop) {
        finished_ = true;
        out_.stop = stop;
        out_.converged = stop != RefineStop::IterationCap && stop != RefineStop::Incomplete;
        points_.clear();
    }

    void request(const std::vector<double>& x) {
        trial_ = x;
        steps_ = lm_detail::difference_steps(box_, x);
        points_ = lm_detail::stencil(x, steps_);
    }

    // The next trial point, or the end.
    void propose() {
        const Linearization& at = out_.at;
        if (!(at.sse > 0.0)) return finish(RefineStop::ExactFit);
        if (lm_detail::gradient_vanishes(at, box_, settings_.gradient)) return finish(RefineStop::Gradient);
        if (out_.iterations >= settings_.max_iterations) return finish(RefineStop::IterationCap);
        ++out_.iterations;
        std::vector<double> trial = at.x, moved(at.x.size());
        const std::vector<double> step = lm_detail::bounded_step(at, box_, lambda_);
        for (std::size_t j = 0; j < trial.size(); ++j) {
            trial[j] = std::min(std::max(at.x[j] + step[j], box_.lower[j]), box_.upper[j]);
            moved[j] = trial[j] - at.x[j];
        }
        if (lm_detail::norm(moved) <= settings_.step * (lm_detail::norm(at.x) + settings_.step))
            return finish(RefineStop::Step);
        predicted_ = at.sse - lm_detail::predicted_sse(at, moved);
        request(trial);
    }
};

// Advances many walkers (each with finished(), points() and receive(), as a
// stepper has) together: one evaluate call per round holds the points of
// every unfinished walker, walker after walker, until all are finished.
template <class Walker>
void advance_together(const ResidualBatch& evaluate, std::vector<Walker>& walkers) {
    for (;;) {
        std::vector<std::vector<double>> batch;
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // per walker: first point, count
        for (const Walker& walker : walkers) {
            const std::size_t n = walker.finished() ? 0 : walker.points().size();
            spans.emplace_back(batch.size(), n);
            if (n > 0) batch.insert(batch.end(), walker.points().begin(), walker.points().end());
        }
        if (batch.empty()) return;
        std::vector<std::vector<double>> results = evaluate(batch);
        results.resize(batch.size());  // a short answer counts as failed points
        for (std::size_t w = 0; w < walkers.size(); ++w) {
            if (spans[w].second == 0) continue;
            const auto first = results.begin() + static_cast<long>(spans[w].first);
            walkers[w].receive(std::vector<std::vector<double>>(
                std::make_move_iterator(first), std::make_move_iterator(first + static_cast<long>(spans[w].second))));
        }
    }
}

inline Refinement refine_least_squares(const ResidualBatch& evaluate, const Box& box, Linearization start,
                                       const RefineSettings& settings = RefineSettings()) {
    LeastSquaresStepper stepper(box, std::move(start), settings);
    while (!stepper.finished()) stepper.receive(evaluate(stepper.points()));
    return stepper.result();
}

// s^2 (J^T J)^-1 with s^2 = sse / (observed - p), row-major p x p. A
// parameter whose column is zero or a combination of the columns before it
// (J^T J singular) gets NaN in its row and column, the others their
// covariance among themselves; every entry is NaN when observed <= p.
inline std::vector<double> gauss_newton_covariance(const std::vector<double>& J, std::size_t m, std::size_t p,
                                                   double sse, std::size_t observed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> cov(p * p, nan);
    if (observed <= p || J.size() != m * p || !std::isfinite(sse)) return cov;
    const double s2 = sse / static_cast<double>(observed - p);
    const std::vector<double> norms = lm_detail::column_norms(J, m, p);
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < p; ++j)
        if (norms[j] > 0.0 && std::isfinite(norms[j])) kept.push_back(j);
    // Columns scaled to unit length: a small diagonal entry of R then means
    // a column (nearly) inside the span of the ones before it.
    std::vector<double> R;
    for (bool dropped = true; dropped && !kept.empty();) {
        const std::size_t k = kept.size();
        std::vector<double> A(m * k), Qt(m * m);
        R.assign(m * k, 0.0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t c = 0; c < k; ++c) A[i * k + c] = J[i * p + kept[c]] / norms[kept[c]];
        meshwork::epi::householder_qr(A.data(), static_cast<int>(m), static_cast<int>(k), Qt.data(), R.data());
        dropped = false;
        for (std::size_t c = 0; c < k && !dropped; ++c)
            if (!(std::fabs(R[c * k + c]) > 1e-8)) kept.erase(kept.begin() + static_cast<long>(c)), dropped = true;
    }
    const std::size_t k = kept.size();
    // (R^T R)^-1 = R^-1 R^-T, R^-1 column by column.
    std::vector<double> inverse(k * k), unit(k), column(k);
    for (std::size_t c = 0; c < k; ++c) {
        std::fill(unit.begin(), unit.end(), 0.0);
        unit[c] = 1.0;
        meshwork::epi::back_substitute(R.data(), column.data(), unit.data(), static_cast<int>(k));
        for (std::size_t r = 0; r < k; ++r) inverse[r * k + c] = column[r];
    }
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) {
            double s = 0.0;
            for (std::size_t c = 0; c < k; ++c) s += inverse[a * k + c] * inverse[b * k + c];
            cov[kept[a] * p + kept[b]] = s2 * s / (norms[kept[a]] * norms[kept[b]]);
        }
    return cov;
}

// Empty unless covariance holds p x p entries.
inline std::vector<double> standard_errors_of(const std::vector<double>& covariance, std::size_t p) {
    if (covariance.size() != p * p) return {};
    std::vector<double> se(p);
    for (std::size_t j = 0; j < p; ++j) se[j] = std::sqrt(covariance[j * p + j]);
    return se;
}

}  // namespace calib
