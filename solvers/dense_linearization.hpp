#pragma once
// The linear algebra of one implicit step on a dense Jacobian: the model's
// jac(u, t, J) fills J, W = I - gh J is factorized once per attempt and
// solved for every stage. A linearization offers
//   linearize(u, t, gh)              J at (u, t) and the factors of W,
//   solve(r, k)                      k := W^-1 r,
//   add_jacobian_times(alpha, x, y)  y := alpha J x + y.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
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
// Everything but the factorization works from the nonzeros of J, gathered
// once per linearization: the Jacobians of the regional models are mostly
// zeros, and the passes over the whole dense J cost as much as the LU of
// a few hundred unknowns.
template <class Model>
class DenseLuLinearization : public detail::DenseJacobian<Model> {
public:
    DenseLuLinearization(Model& model, int dim, std::vector<std::size_t> tail = {})
        : detail::DenseJacobian<Model>(model, dim), tail_(std::move(tail)) {}

    void linearize(const std::vector<double>& u, double t, double gh) {
        gh_ = gh;
        this->evaluate(u, t, gh, [](std::size_t, std::size_t, double) {});
        gather_nonzeros();
        choose_core();
        const std::size_t d = this->d_, n = core_.size();
        lu_.reset(n);
        for (std::size_t a = 0; a < n; ++a) {
            const std::size_t i = core_[a];
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) {
                const std::size_t b = position_[column_[p]];
                if (b != none) lu_.at(a, b) = -gh * value_[p];
            }
            lu_.at(a, a) = 1.0 - gh * this->J_[i * d + i];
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
            double s = r[i];
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p)
                if (column_[p] != i) s += gh_ * value_[p] * k[column_[p]];
            k[i] = s / (1.0 - gh_ * this->J_[i * d + i]);
        }
    }

    // y := alpha J x + y over the nonzeros of J.
    void add_jacobian_times(double alpha, const std::vector<double>& x, std::vector<double>& y) const {
        for (std::size_t i = 0; i < this->d_; ++i) {
            double s = 0.0;
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) s += value_[p] * x[column_[p]];
            y[i] += alpha * s;
        }
    }

    // Unknowns the LU covered at the last linearize.
    std::size_t factorized_unknowns() const { return core_.size(); }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> tail_, core_, position_, row_start_;
    std::vector<std::uint32_t> column_;
    std::vector<double> value_, work_;
    DenseLu lu_;
    double gh_ = 0.0;

    // J's nonzeros row by row, columns ascending. Every entry is written and
    // only the nonzeros advance the count: the pattern of zeros would defeat
    // the branch prediction of a test per entry.
    void gather_nonzeros() {
        const std::size_t d = this->d_;
        row_start_.assign(d + 1, 0);
        std::size_t count = 0;
        for (std::size_t i = 0; i < d; ++i) {
            if (value_.size() < count + d) {
                value_.resize(std::max(2 * value_.size(), count + d));
                column_.resize(value_.size());
            }
            const double* row = &this->J_[i * d];
            double* value = value_.data();
            std::uint32_t* column = column_.data();
            for (std::size_t j = 0; j < d; ++j) {
                value[count] = row[j];
                column[count] = static_cast<std::uint32_t>(j);
                count += row[j] != 0.0 ? 1 : 0;
            }
            row_start_[i + 1] = count;
        }
    }

    // The unknowns the LU covers: all but the tail, when no row outside the
    // tail and no earlier tail row reads a tail unknown. Sets position_, the
    // place of each unknown among them (none for the tail).
    void choose_core() {
        const std::size_t d = this->d_;
        std::vector<std::size_t> rank(d, none);  // place in the tail
        bool ordered = true;
        for (std::size_t p = 0; p < tail_.size() && ordered; ++p) {
            if (tail_[p] >= d || rank[tail_[p]] != none)
                ordered = false;
            else
                rank[tail_[p]] = p;
        }
        // Row i may read tail unknown c only when i is c or a later tail unknown.
        for (std::size_t i = 0; i < d && ordered; ++i)
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) {
                const std::size_t c = column_[p];
                if (c != i && rank[c] != none && (rank[i] == none || rank[i] < rank[c])) {
                    ordered = false;
                    break;
                }
            }
        if (!ordered) tail_.clear();
        core_.clear();
        position_.assign(d, none);
        for (std::size_t i = 0; i < d; ++i)
            if (!ordered || rank[i] == none) {
                position_[i] = core_.size();
                core_.push_back(i);
            }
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
