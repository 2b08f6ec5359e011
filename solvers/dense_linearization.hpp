#pragma once
// The linear algebra of one implicit step on a dense Jacobian: the model's
// jac(u, t, J) fills J, W = I - gh J is factorized once per attempt and
// solved for every stage. A linearization offers
//   linearize(u, t, gh)              J at (u, t) and the factors of W,
//   solve(r, k)                      k := W^-1 r,
//   add_jacobian_times(alpha, x, y)  y := alpha J x + y.
#include <cstddef>
#include <vector>

#include "solvers/banded_lu.hpp"
#include "solvers/dense_kernels.hpp"

namespace meshwork::epi {

// Which factorization a model's implicit run uses: the one fitted to its
// structure, or the dense QR kept as the reference.
enum class LinearSolve { Fitted, DenseQr };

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

// LU with partial pivoting: a third of the work of the QR for the same W.
template <class Model>
class DenseLuLinearization : public detail::DenseJacobian<Model> {
public:
    DenseLuLinearization(Model& model, int dim) : detail::DenseJacobian<Model>(model, dim) {}

    void linearize(const std::vector<double>& u, double t, double gh) {
        const std::size_t d = this->d_, band = d > 0 ? d - 1 : 0;
        lu_.reset(d, band, band);
        this->evaluate(u, t, gh, [&](std::size_t i, std::size_t j, double v) {
            if (v != 0.0) lu_.at(i, j) = v;
        });
        lu_.factor();
    }

    void solve(const std::vector<double>& r, std::vector<double>& k) {
        k = r;
        lu_.solve(k.data());
    }

private:
    BandedLu lu_;
};

}  // namespace meshwork::epi
