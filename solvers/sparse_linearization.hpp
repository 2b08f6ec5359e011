#pragma once
// The linear algebra of one implicit step on a sparse Jacobian: the same
// offer as the dense linearizations (linearize, solve, add_jacobian_times),
// for models whose Jacobian has a few nonzeros per row. The model provides
//   for_each_jacobian_entry(u, t, emit)  emit(row, column, value) for every
//                                        entry that can be nonzero, rows in
//                                        order, the same entries at every call;
// and optionally report_jacobian_range(smallest, largest), called at every
// linearization with the range of the dense matrix's entries (zeros count).
// A model names its "tail" unknowns as for the dense LU: each tail row reads
// only the others and earlier tail unknowns, and no other row reads a tail
// unknown. The sparse LU covers the rest; the tail follows by substitution.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "solvers/gcr_solver.hpp"
#include "solvers/sparse_lu.hpp"

namespace meshwork::epi {

namespace detail {
template <class M, class = void>
struct reports_jacobian_range : std::false_type {};
template <class M>
struct reports_jacobian_range<M, std::void_t<decltype(std::declval<M&>().report_jacobian_range(0.0, 0.0))>>
    : std::true_type {};
}  // namespace detail

template <class Model>
class SparseLuLinearization {
public:
    SparseLuLinearization(Model& model, std::size_t dim, std::vector<std::size_t> tail)
        : model_(model), d_(dim), tail_(std::move(tail)) {}

    // The entries of the Jacobian's pattern and the core's pattern, without
    // values: enough for the memory estimate and the ordering.
    static std::vector<SparseLu::Entry> core_pattern(Model& model, std::size_t dim,
                                                     const std::vector<std::size_t>& tail,
                                                     const std::vector<double>& u, double t) {
        const std::vector<std::size_t> core = core_positions(dim, tail);
        std::vector<SparseLu::Entry> entries;
        model.for_each_jacobian_entry(u, t, [&](std::size_t i, std::size_t c, double) {
            if (core[i] != none && core[c] != none) entries.emplace_back(core[i], core[c]);
        });
        return entries;
    }

    void linearize(const std::vector<double>& u, double t, double gh) {
        if (!analyzed_) analyze(u, t);
        gh_ = gh;
        lu_.clear_values();
        for (std::size_t s : diagonal_slot_) lu_.add(s, 1.0);
        double smallest = 0.0, largest = 0.0;
        std::size_t e = 0;
        model_.for_each_jacobian_entry(u, t, [&](std::size_t, std::size_t, double v) {
            value_[e] = v;
            if (core_slot_[e] != none) lu_.add(core_slot_[e], -gh * v);
            smallest = std::min(smallest, v);
            largest = std::max(largest, v);
            ++e;
        });
        if constexpr (detail::reports_jacobian_range<Model>::value) model_.report_jacobian_range(smallest, largest);
        stale_ = refine_ && lu_.factored() && gh == factored_gh_;
        if (stale_)
            krylov_.reset(core_.size());
        else
            factor();
    }

    // Opt-in: a W of the same gh as the last factorized one is not
    // factorized again; its solves run on the old factors instead (GCR,
    // preconditioned by them, to round-off), and factorize only when a solve
    // does not converge fast. Meant for fixed
    // steps, or steps that stay at their largest size, where consecutive W
    // differ by the change of J alone. (A W of another gh refines slowly:
    // the change of gh moves every stiff mode of W by its share.)
    void refine_on_earlier_factors(bool on) { refine_ = on; }

    void solve(const std::vector<double>& r, std::vector<double>& k) {
        const std::size_t n = core_.size();
        work_.resize(n);
        for (std::size_t a = 0; a < n; ++a) work_[a] = r[core_[a]];
        if (stale_) {
            solution_.resize(n);
            const auto apply = [this](const double* x, double* y) { core_product(x, y); };
            const auto precondition = [this](double* v) { lu_.solve_rounded(v); };
            if (krylov_.solve(work_.data(), solution_.data(), apply, precondition, {krylov_tolerance, max_directions}))
                work_.swap(solution_);
            else
                factor();
        }
        if (!stale_) lu_.solve(work_.data());
        for (std::size_t a = 0; a < n; ++a) k[core_[a]] = work_[a];
        for (std::size_t i : tail_) {
            double s = r[i], diagonal = 1.0;
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) {
                const double w = -gh_ * value_[p];
                if (column_[p] == i)
                    diagonal += w;
                else
                    s -= w * k[column_[p]];
            }
            k[i] = s / diagonal;
        }
    }

    void add_jacobian_times(double alpha, const std::vector<double>& x, std::vector<double>& y) const {
        for (std::size_t i = 0; i < d_; ++i) {
            double s = 0.0;
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) s += value_[p] * x[column_[p]];
            y[i] += alpha * s;
        }
    }

    std::size_t factor_nonzeros() const { return lu_.factor_nonzeros(); }
    std::size_t factorizations() const { return factorizations_; }

private:
    // A solve on earlier factors stops once the error left is below this
    // share of the solution's largest value, and factorizes instead when it
    // would need more than max_directions solves on the old factors (a
    // factorization costs some tens of them).
    static constexpr double krylov_tolerance = 1e-13;
    static constexpr int max_directions = 8;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    Model& model_;
    std::size_t d_;
    std::vector<std::size_t> tail_, core_, core_of_;  // core_of_: position among the core, none for the tail
    std::vector<std::size_t> row_start_, column_, core_slot_, diagonal_slot_;
    std::vector<double> value_, work_;
    SparseLu lu_;
    bool analyzed_ = false;
    double gh_ = 0.0;
    bool refine_ = false, stale_ = false;  // stale: the factors are of an earlier W
    double factored_gh_ = 0.0;
    std::size_t factorizations_ = 0;
    std::vector<double> solution_;
    GcrSolver krylov_;  // the solves of this W on the earlier factors

    void factor() {
        lu_.factor();
        factored_gh_ = gh_;
        stale_ = false;
        ++factorizations_;
    }

    // y := W x over the core, W = I - gh J with this step's values.
    void core_product(const double* x, double* y) const {
        const std::size_t n = core_.size();
        for (std::size_t a = 0; a < n; ++a) {
            const std::size_t i = core_[a];
            double s = 0.0;
            for (std::size_t p = row_start_[i]; p < row_start_[i + 1]; ++p) s += value_[p] * x[core_of_[column_[p]]];
            y[a] = x[a] - gh_ * s;
        }
    }

    // Position of each unknown among the core ones, none for the tail.
    static std::vector<std::size_t> core_positions(std::size_t dim, const std::vector<std::size_t>& tail) {
        std::vector<std::size_t> position(dim, 0);
        for (std::size_t i : tail) position.at(i) = none;
        std::size_t next = 0;
        for (std::size_t i = 0; i < dim; ++i)
            if (position[i] != none) position[i] = next++;
        return position;
    }

    // The pattern, once per run: rows, the core's entries and their slots.
    void analyze(const std::vector<double>& u, double t) {
        core_of_ = core_positions(d_, tail_);
        const std::vector<std::size_t>& position = core_of_;
        core_.clear();
        for (std::size_t i = 0; i < d_; ++i)
            if (position[i] != none) core_.push_back(i);
        std::vector<SparseLu::Entry> entries;
        std::vector<std::size_t> entry_of;  // entry of each emitted value in the core, or none
        row_start_.assign(d_ + 1, 0);
        column_.clear();
        std::size_t last_row = 0;
        model_.for_each_jacobian_entry(u, t, [&](std::size_t i, std::size_t c, double) {
            if (i < last_row || i >= d_ || c >= d_) throw std::logic_error("Jacobian entries out of row order");
            last_row = i;
            ++row_start_[i + 1];
            column_.push_back(c);
            if (position[i] != none && position[c] != none) {
                entry_of.push_back(entries.size());
                entries.emplace_back(position[i], position[c]);
            } else {
                if (position[i] != none) throw std::logic_error("a core row reads a tail unknown");
                entry_of.push_back(none);
            }
        });
        for (std::size_t i = 0; i < d_; ++i) row_start_[i + 1] += row_start_[i];
        const std::size_t n = core_.size();
        for (std::size_t a = 0; a < n; ++a) entries.emplace_back(a, a);  // W's identity
        lu_.analyze(n, entries);
        core_slot_.resize(entry_of.size());
        for (std::size_t e = 0; e < entry_of.size(); ++e)
            core_slot_[e] = entry_of[e] == none ? none : lu_.slot(entry_of[e]);
        diagonal_slot_.resize(n);
        for (std::size_t a = 0; a < n; ++a) diagonal_slot_[a] = lu_.slot(entries.size() - n + a);
        value_.assign(column_.size(), 0.0);
        analyzed_ = true;
    }
};

}  // namespace meshwork::epi
