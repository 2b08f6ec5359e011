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
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "solvers/dense_kernels.hpp"
#include "solvers/dense_lu.hpp"
#include "solvers/fixed_lu.hpp"

// The emitted entries' handler is inlined at each of the model's calls (a
// call per entry costs as much as the entry's work).
#if defined(__GNUC__) || defined(__clang__)
#define MORVANE_INLINE_CALL __attribute__((always_inline))
#else
#define MORVANE_INLINE_CALL
#endif

namespace meshwork::epi {

// Which factorization a model's implicit run uses: the one fitted to its
// structure and size, the dense QR kept as the reference, or (for the tests
// and benchmarks that compare them) the structured or the sparse LU whatever
// the size, or the dense LU working from the model's dense J (see
// DenseJacobianView).
enum class LinearSolve { Fitted, DenseQr, Structured, Sparse, DenseJacobianLu };

namespace detail {
template <class M, class = void>
struct emits_jacobian_entries : std::false_type {};
template <class M>
struct emits_jacobian_entries<
    M, std::void_t<decltype(std::declval<M&>().for_each_jacobian_entry(
           std::declval<const std::vector<double>&>(), 0.0, std::declval<void (*&)(std::size_t, std::size_t, double)>()))>>
    : std::true_type {};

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
// No dense J is built when the model emits its entries
// (for_each_jacobian_entry, rows in order, as for the sparse LU): they go
// straight into W and into the rows kept for the products, so a step
// touches the LU's block and the entries, never the (d x d) J. A model with
// only jac() has its dense J's nonzeros emitted instead.
template <class Model>
class DenseLuLinearization {
public:
    DenseLuLinearization(Model& model, int dim, std::vector<std::size_t> tail = {})
        : model_(model), d_(dim > 0 ? static_cast<std::size_t>(dim) : 0), tail_(std::move(tail)) {}

    void linearize(const std::vector<double>& u, double t, double gh) {
        gh_ = gh;
        if (position_.size() != d_) choose_core(tail_is_a_list());
        lu_.reset(core_.size());
        row_start_.assign(d_ + 1, 0);
        std::size_t count = 0, row = 0;
        bool ordered = true;
        for_each_entry(u, t, [&](std::size_t i, std::size_t c, double v) MORVANE_INLINE_CALL {
            if (i < row || i >= d_ || c >= d_) throw std::logic_error("Jacobian entries out of row order");
            for (; row < i; ++row) row_start_[row + 1] = count;
            if (count == value_.size()) grow();
            value_[count] = v;
            column_[count] = static_cast<std::uint32_t>(c);
            ++count;
            ordered &= reads_allowed(i, c);
            const std::size_t a = position_[i], b = position_[c];
            if (a != none && b != none) lu_.at(a, b) += -gh * v;
        });
        for (; row < d_; ++row) row_start_[row + 1] = count;
        if (!ordered) refill_without_tail();
        for (std::size_t a = 0; a < core_.size(); ++a) lu_.at(a, a) = 1.0 + lu_.at(a, a);
        lu_.factor();
    }

    void solve(const std::vector<double>& r, std::vector<double>& k) {
        const std::size_t d = d_, n = core_.size();
        work_.resize(n);
        for (std::size_t a = 0; a < n; ++a) work_[a] = r[core_[a]];
        lu_.solve(work_.data());
        for (std::size_t a = 0; a < n; ++a) k[core_[a]] = work_[a];
        if (n == d) return;
        for (std::size_t i : tail_) {
            double s = r[i], diagonal = 0.0;
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) {
                if (column_[p] == i)
                    diagonal += value_[p];
                else
                    s += gh_ * value_[p] * k[column_[p]];
            }
            k[i] = s / (1.0 - gh_ * diagonal);
        }
    }

    // y := alpha J x + y over the emitted entries.
    void add_jacobian_times(double alpha, const std::vector<double>& x, std::vector<double>& y) const {
        for (std::size_t i = 0; i < d_; ++i) {
            double s = 0.0;
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) s += value_[p] * x[column_[p]];
            y[i] += alpha * s;
        }
    }

    // Unknowns the LU covered at the last linearize.
    std::size_t factorized_unknowns() const { return core_.size(); }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    Model& model_;
    std::size_t d_;
    std::vector<std::size_t> tail_, core_, position_, rank_, row_start_;
    std::vector<std::uint32_t> column_;
    std::vector<double> value_, work_, J_;
    DenseLu lu_;
    double gh_ = 0.0;

    template <class Emit>
    void for_each_entry(const std::vector<double>& u, double t, Emit&& emit) {
        if constexpr (detail::emits_jacobian_entries<Model>::value) {
            model_.for_each_jacobian_entry(u, t, emit);
        } else {
            J_.assign(d_ * d_, 0.0);
            model_.jac(u, t, J_);
            for (std::size_t i = 0; i < d_; ++i)
                for (std::size_t j = 0; j < d_; ++j)
                    if (J_[i * d_ + j] != 0.0) emit(i, j, J_[i * d_ + j]);
        }
    }

    void grow() {
        value_.resize(std::max<std::size_t>(2 * value_.size(), 16 * d_ + 64));
        column_.resize(value_.size());
    }

    // Row i may read tail unknown c only when i is c or a later tail unknown.
    bool reads_allowed(std::size_t i, std::size_t c) const {
        return rank_[c] == none || c == i || (rank_[i] != none && rank_[i] > rank_[c]);
    }

    // The tail's unknowns distinct and in range.
    bool tail_is_a_list() {
        rank_.assign(d_, none);
        for (std::size_t p = 0; p < tail_.size(); ++p) {
            if (tail_[p] >= d_ || rank_[tail_[p]] != none) return false;
            rank_[tail_[p]] = p;
        }
        return true;
    }

    // The unknowns the LU covers: all but the tail when it is kept. Sets
    // position_, the place of each unknown among them (none for the tail).
    void choose_core(bool keep_tail) {
        if (!keep_tail) {
            tail_.clear();
            rank_.assign(d_, none);
        }
        core_.clear();
        position_.assign(d_, none);
        for (std::size_t i = 0; i < d_; ++i)
            if (rank_[i] == none) {
                position_[i] = core_.size();
                core_.push_back(i);
            }
    }

    // A row read a tail unknown out of order: the LU covers all, W anew from
    // the entries just emitted.
    void refill_without_tail() {
        choose_core(false);
        lu_.reset(d_);
        for (std::size_t i = 0; i < d_; ++i)
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) lu_.at(i, column_[p]) += -gh_ * value_[p];
    }
};

// A model seen through its dense jac() alone: the dense LU then works from
// the nonzeros of the (d x d) J instead of the entries the model emits, so
// the tests can hold the two sources to the same results.
template <class Model>
struct DenseJacobianView {
    const Model& model;
    void jac(const std::vector<double>& u, double t, std::vector<double>& J) const { model.jac(u, t, J); }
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
