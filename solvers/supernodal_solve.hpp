#pragma once
// The factors of the sparse LU as its solve reads them (no Eigen types, so
// that the kernel's unit need not see Eigen): L's supernodes, each a dense
// column block whose first rows are the supernode's own (its diagonal block
// holds U's part there too), and U's entries outside those blocks as runs of
// consecutive rows per column. Indices in the factorization's own order.
// Values in double, or rounded to float for the solves that only precondition
// (half the memory traffic; the solve is bound by it).
#include <cstddef>

namespace meshwork::epi {

template <class Value>
struct SupernodalFactors {
    std::ptrdiff_t supernodes = 0;
    const int* sup_to_col = nullptr;  // first column of each supernode, and the end
    const int* col_ptr = nullptr;     // where each column's values start in l_values
    const int* row_ptr = nullptr;     // where each column's rows start in row_index
    const int* row_index = nullptr;
    const Value* l_values = nullptr;
    const std::size_t* run_start = nullptr;  // runs of column j: run_start[j] .. run_start[j + 1]
    const int* run_row = nullptr;            // first row of each run
    const int* run_length = nullptr;
    const std::size_t* run_value = nullptr;  // where each run's values start in u_values
    const Value* u_values = nullptr;
};

// x := U^-1 L^-1 x; work holds as many values as x.
void supernodal_solve(const SupernodalFactors<double>& factors, double* x, double* work);
void supernodal_solve(const SupernodalFactors<float>& factors, double* x, double* work);

}  // namespace meshwork::epi
