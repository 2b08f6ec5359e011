#pragma once
// LU with partial pivoting of a dense matrix, solving in place: the blocked
// factorization of the dense kernels with storage that is reused between
// calls. The interface is that of the band LU, so the implicit steps take
// either.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "solvers/dense_kernels.hpp"

namespace meshwork::epi {

class DenseLu {
public:
    // Values a factorization of n rows holds.
    static double stored_values(std::size_t n) { return static_cast<double>(n) * static_cast<double>(n); }

    // Zeroes an n x n matrix.
    void reset(std::size_t n) {
        n_ = n;
        a_.assign(n * n, 0.0);
        pivots_.resize(n);
        scratch_.resize(lu_scratch_doubles);
    }

    double& at(std::size_t i, std::size_t c) { return a_[i * n_ + c]; }

    // Factorizes in place; a zero pivot gives the IEEE results in the solves.
    void factor() { lu_factor(a_.data(), n_, n_, pivots_.data(), scratch_.data()); }

    // b := A^-1 b with the factors of the last factor().
    void solve(double* b) const { lu_solve(a_.data(), n_, n_, pivots_.data(), b); }

private:
    std::size_t n_ = 0;
    std::vector<double> a_, scratch_;
    std::vector<std::uint64_t> pivots_;
};

}  // namespace meshwork::epi
