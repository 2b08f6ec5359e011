#pragma once
// The linear algebra of one implicit step on a dense Jacobian: the model's
// jac(u, t, J) fills J, W = I - gh J is factorized once per attempt and
// solved for every stage. A linearization offers
//   linearize(u, t, gh)              J at (u, t) and the factors of W,
//   solve(r, k)                      k := W^-1 r,
//   add_jacobian_times(alpha, x, y)  y := alpha J x + y.
#include <array>
#include <cstddef>
#include <vector>

#include "solvers/dense_kernels.hpp"
#include "solvers/dense_lu.hpp"
#include "solvers/fixed_lu.hpp"

namespace meshwork::epi {

// Which factorization a model's implicit run uses: the one fitted to its
// structure and size, the dense QR kept as the reference, or (for the tests
// and benchmarks that compare them) the structured or the sparse LU whatever
// the size.
enum class LinearSolve { Fitted, DenseQr, Structured, Sparse };

namespace detail {
// J and the matrix-vector product shared by both dense factorizations.
template <class Model>
class DenseJacobian {
public:
    DenseJacobian(Model& model, int dim) : model_(model), d_(dim > 0 ? static_cast<std::size_t>(dim) : 0) {}

    void add_jacobian_times(double alpha, const std::vector<double>& x, std::vector<double>& y) const {
        mat_vec(d_, d_, J_.data(), d_, x.data(), y.data(), alpha, 1.0);
    }

protected:
    Model& model_;
    std::size_t d_;
    std::vector<double> J_;

    // J := J(u, t); calls w(i, j, W_ij) for every entry of W = I - gh J.
    // The matrices are allocated at the first attempt, not before the
    // solver has checked the state's length.
    template <class Put>
    void evaluate(const std::vector<double>& u, double t, double gh, Put&& w) {
        J_.resize(d_ * d_);
        model_.jac(u, t, J_);
        for (std::size_t i = 0; i < d_; ++i)
            for (std::size_t j = 0; j < d_; ++j) w(i, j, (i == j ? 1.0 : 0.0) - gh * J_[i * d_ + j]);
    }
};
}  // namespace detail

// Householder QR with the explicit Q^T: the reference path.
template <class Model>
class DenseQrLinearization : public detail::DenseJacobian<Model> {
public:
    DenseQrLinearization(Model& model, int dim)
        : detail::DenseJacobian<Model>(model, dim) {}

    void linearize(const std::vector<double>& u, double t, double gh) {
        const std::size_t d = this->d_;
        W_.resize(d * d);
        Qt_.resize(d * d);
        R_.resize(d * d);
        y_.resize(d);
        this->evaluate(u, t, gh, [&](std::size_t i, std::size_t j, double v) { W_[i * d + j] = v; });
        householder_qr(W_.data(), static_cast<int>(d), static_cast<int>(d), Qt_.data(), R_.data());
    }

    void solve(const std::vector<double>& r, std::vector<double>& k) {
        qr_solve(Qt_.data(), R_.data(), r.data(), y_.data(), k.data(), static_cast<int>(this->d_));
    }

private:
    std::vector<double> W_, Qt_, R_, y_;
};

// LU with partial pivoting (the blocked dense LU): a third of the work of the
// QR for the same W.
// A model may name "tail" unknowns, in an order where each row reads only
// the others and earlier tail unknowns, while no other row reads them: the
// LU then covers the rest and the tail follows by substitution. The order is
// checked on every Jacobian; where it does not hold, the LU covers all.
template <class Model>
class DenseLuLinearization : public detail::DenseJacobian<Model> {
public:
    DenseLuLinearization(Model& model, int dim, std::vector<std::size_t> tail = {})
        : detail::DenseJacobian<Model>(model, dim), tail_(std::move(tail)) {}

    void linearize(const std::vector<double>& u, double t, double gh) {
        const std::size_t d = this->d_;
        gh_ = gh;
        this->evaluate(u, t, gh, [](std::size_t, std::size_t, double) {});
        choose_core();
        const std::size_t n = core_.size();
        lu_.reset(n);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) {
                const std::size_t i = core_[a], j = core_[b];
                const double v = (i == j ? 1.0 : 0.0) - gh * this->J_[i * d + j];
                if (v != 0.0) lu_.at(a, b) = v;
            }
        lu_.factor();
    }

    void solve(const std::vector<double>& r, std::vector<double>& k) {
        const std::size_t d = this->d_, n = core_.size();
        work_.resize(n);
        for (std::size_t a = 0; a < n; ++a) work_[a] = r[core_[a]];
        lu_.solve(work_.data());
        for (std::size_t a = 0; a < n; ++a) k[core_[a]] = work_[a];
        if (n == d) return;
        for (std::size_t i : tail_) {
            const double* row = &this->J_[i * d];
            double s = r[i];
            for (std::size_t j = 0; j < d; ++j)
                if (j != i && row[j] != 0.0) s += gh_ * row[j] * k[j];
            k[i] = s / (1.0 - gh_ * row[i]);
        }
    }

    // Unknowns the LU covered at the last linearize.
    std::size_t factorized_unknowns() const { return core_.size(); }

private:
    std::vector<std::size_t> tail_, core_;
    std::vector<double> work_;
    DenseLu lu_;
    double gh_ = 0.0;

    // The unknowns the LU covers: all but the tail, when no row outside the
    // tail and no earlier tail row reads a tail unknown.
    void choose_core() {
        const std::size_t d = this->d_;
        std::vector<char> in_tail(d, 0);
        bool ordered = true;
        for (std::size_t p = tail_.size(); p-- > 0 && ordered;) {
            const std::size_t t = tail_[p];
            if (t >= d || in_tail[t]) {
                ordered = false;
                break;
            }
            for (std::size_t i = 0; i < d && ordered; ++i)
                if (i != t && !in_tail[i] && this->J_[i * d + t] != 0.0) ordered = false;
            in_tail[t] = 1;
        }
        core_.clear();
        for (std::size_t i = 0; i < d; ++i)
            if (!ordered || !in_tail[i]) core_.push_back(i);
        if (!ordered) tail_.clear();
    }
};

// The LU of a W whose size N is fixed at compile time (the five-compartment
// models): J and the factors are held by value, so no attempt allocates,
// and both products run over constant bounds. The model provides
// fixed_jacobian(u, t), the row-major N x N Jacobian as a std::array.
template <class Model, std::size_t N>
class FixedLuLinearization {
public:
    explicit FixedLuLinearization(const Model& model) : model_(model) {}

    void linearize(const std::vector<double>& u, double t, double gh) {
        J_ = model_.fixed_jacobian(u, t);
        typename FixedLu<N>::Matrix W;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) W[i * N + j] = (i == j ? 1.0 : 0.0) - gh * J_[i * N + j];
        lu_.factor(W);
    }

    void solve(const std::vector<double>& r, std::vector<double>& k) const {
        std::array<double, N> x;
        for (std::size_t i = 0; i < N; ++i) x[i] = r[i];
        lu_.solve(x);
        for (std::size_t i = 0; i < N; ++i) k[i] = x[i];
    }

    void add_jacobian_times(double alpha, const std::vector<double>& x, std::vector<double>& y) const {
        for (std::size_t i = 0; i < N; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < N; ++j) s += J_[i * N + j] * x[j];
            y[i] += alpha * s;
        }
    }

private:
    const Model& model_;
    std::array<double, N * N> J_{};
    FixedLu<N> lu_;
};

}  // namespace meshwork::epi
