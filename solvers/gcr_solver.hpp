#pragma once
// Minimal-residual solves of A x = b, right-preconditioned by a solver of a
// nearby matrix M (the factors of an earlier W): generalized conjugate
// residuals. Each step's direction p = M^-1 r is made A-orthogonal to the
// earlier ones (q = A p orthonormal), so x is the best combination of all
// directions so far, not a sum of fixed corrections: far fewer preconditioned
// solves than plain refinement once A's departure from M has a few large
// modes. The directions stay valid while A does, so a later right-hand side
// of the same A (the next stage of an implicit step) starts from its
// projection on them and often needs no solve at all beyond its check.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace meshwork::epi {

class GcrSolver {
public:
    struct Limits {
        double tolerance;    // error left below this share of the solution's largest value
        int max_directions;  // new directions per right-hand side before giving up
    };

    // A changed: the directions found so far no longer apply.
    void reset(std::size_t n) {
        n_ = n;
        p_.clear();
        q_.clear();
        rate_ = 0.0;
    }

    std::size_t directions() const { return p_.size(); }
    std::size_t preconditioner_solves() const { return solves_; }

    // x := A^-1 b. apply(v, y): y := A v; precondition(v): v := M^-1 v in
    // place. False (x spoilt) when it would not converge within the limits:
    // a direction shrinks the error by less than half, or at its pace the
    // rest would need more directions than allowed.
    template <class Apply, class Precondition>
    bool solve(const double* b, double* x, Apply&& apply, Precondition&& precondition, Limits limits) {
        r_.assign(b, b + n_);
        std::fill(x, x + n_, 0.0);
        for (std::size_t i = 0; i < p_.size(); ++i) add_direction(i, x);
        double previous = -1.0;  // the last correction's size, none yet
        for (int added = 0;; ++added) {
            z_ = r_;
            precondition(z_.data());
            ++solves_;
            // x + z is x corrected as plain refinement would: its error is
            // about z times the pace at which M's solves correct A's.
            double change = 0.0, size = 0.0;
            for (std::size_t a = 0; a < n_; ++a) {
                change = std::max(change, std::abs(z_[a]));
                size = std::max(size, std::abs(x[a] + z_[a]));
            }
            if (!(change == change)) return false;  // NaN
            if (previous > 0.0) rate_ = std::max(rate_, change / previous);
            const double wanted = limits.tolerance * size;
            const double left = rate_ > 0.0 && rate_ < 1.0 ? change * rate_ / (1.0 - rate_) : change;
            if (change <= wanted || left <= wanted) {
                for (std::size_t a = 0; a < n_; ++a) x[a] += z_[a];
                return true;
            }
            if (previous > 0.0) {
                const double pace = change / previous;
                if (!(pace <= 0.5)) return false;
                if (added + std::log(wanted / left) / std::log(pace) > limits.max_directions) return false;
            }
            if (added == limits.max_directions) return false;
            if (!push_direction(apply)) return false;
            add_direction(p_.size() - 1, x);
            previous = change;
        }
    }

private:
    std::size_t n_ = 0;
    std::vector<std::vector<double>> p_, q_;  // q_ = A p_, orthonormal
    std::vector<double> r_, z_, w_;            // residual, preconditioned residual, A z
    double rate_ = 0.0;  // the slowest shrink of a correction seen for this A
    std::size_t solves_ = 0;

    // z_ as a new direction: A z orthogonalized (twice, for round-off)
    // against the earlier q, the same combination taken of the p.
    template <class Apply>
    bool push_direction(Apply&& apply) {
        w_.resize(n_);
        apply(z_.data(), w_.data());
        const double before = std::sqrt(dot(w_.data(), w_.data()));
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < q_.size(); ++i) {
                const double h = dot(q_[i].data(), w_.data());
                for (std::size_t a = 0; a < n_; ++a) {
                    w_[a] -= h * q_[i][a];
                    z_[a] -= h * p_[i][a];
                }
            }
        const double norm = std::sqrt(dot(w_.data(), w_.data()));
        if (!(norm > 1e-12 * before) || !std::isfinite(norm)) return false;  // dependent, or not finite
        for (std::size_t a = 0; a < n_; ++a) {
            w_[a] /= norm;
            z_[a] /= norm;
        }
        p_.push_back(z_);
        q_.push_back(w_);
        return true;
    }

    // The residual's component along direction i moved into x.
    void add_direction(std::size_t i, double* x) {
        const double c = dot(q_[i].data(), r_.data());
        for (std::size_t a = 0; a < n_; ++a) {
            x[a] += c * p_[i][a];
            r_[a] -= c * q_[i][a];
        }
    }

    double dot(const double* u, const double* v) const {
        double s = 0.0;
        for (std::size_t a = 0; a < n_; ++a) s += u[a] * v[a];
        return s;
    }
};

}  // namespace meshwork::epi
