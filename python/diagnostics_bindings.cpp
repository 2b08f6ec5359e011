/*
 * Computes convergence measures for sampler draws held in numpy arrays. The input is first copied
 * into plain C++ rows, one DrawRows per parameter, so that the statistics can run without the
 * interpreter lock and, for large inputs, on several threads. Results go back into a numpy array
 * once the lock is held again. The Draws type makes numpy convert other element types or memory
 * orders to contiguous doubles, which the index arithmetic relies on.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "estimation/draw_diagnostics.hpp"
#include "parallel/hardware_threads.hpp"
#include "parallel/worker_pool.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;

namespace {

using Draws = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Parameters diagnosed side by side on the pool's threads when there are
// enough draws for a thread to pay (each parameter sorts its draws three
// times).
void diagnose_all(const std::vector<calib::DrawRows>& rows, std::vector<calib::DrawDiagnostics>& found) {
    // Here draws counts all chains of one parameter together: 4 chains of 5000 make 20000 and may
    // use threads, 4 chains of 4999 make 19996 and stay on one. No parameters at all gives 0
    // draws, hence one share with nothing to do.
    const std::size_t d = rows.size(), draws = d ? rows[0].values.size() : 0;
    // The inner max keeps a count below 1 from becoming 0 or a huge unsigned number in the cast;
    // the min with d leaves no thread without a parameter.
    const std::size_t threads = draws < 20000 ? 1
                                              : std::min<std::size_t>(d, static_cast<std::size_t>(
                                                                             std::max(calib::available_thread_count, 1)));
    std::vector<std::exception_ptr> failures(threads);
    // Share k takes every threads-th parameter from k on: with 7 parameters and 3 threads, share 0
    // takes 0, 3, 6, share 1 takes 1, 4 and share 2 takes 2, 5. Each found[i] thus has a single
    // writer and needs no lock.
    const std::function<void(std::size_t)> share = [&](std::size_t k) {
        try {
            for (std::size_t i = k; i < d; i += threads) found[i] = calib::diagnose(rows[i]);
        } catch (...) {
            // One slot per share, so this write needs no lock either. The rest of the failed share
            // is skipped; the other shares still finish.
            failures[k] = std::current_exception();
        }
    };
    if (threads == 1) {
        share(0);
    } else {
        calib::WorkerPool pool;
        pool.run(threads, share, true);
    }
    // Rethrown on the calling thread after the shares are done; if several failed, the lowest
    // share's exception is the one reported.
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

// (chains, draws, parameters) -> (parameters, 3): R-hat, bulk ESS, tail ESS.
py::array_t<double> draw_diagnostics(const Draws& draws) {
    if (draws.ndim() != 3) throw py::value_error("_draw_diagnostics: draws must be (chains, draws, parameters)");
    const std::size_t chains = static_cast<std::size_t>(draws.shape(0)), length = static_cast<std::size_t>(draws.shape(1)),
                      d = static_cast<std::size_t>(draws.shape(2));
    const double* x = draws.data();
    std::vector<calib::DrawRows> rows(d, calib::DrawRows{chains, length, std::vector<double>(chains * length)});
    // Turns the layout from parameter-fastest into one row block per parameter. For 2 chains, 3
    // draws and 2 parameters, c=1, t=2, i=1 reads x[(1*3+2)*2+1] = x[11], the last element, and
    // writes rows[1].values[5].
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t t = 0; t < length; ++t)
            for (std::size_t i = 0; i < d; ++i) rows[i].values[c * length + t] = x[(c * length + t) * d + i];
    std::vector<calib::DrawDiagnostics> found(d);
    {
        const py::gil_scoped_release released;  // plain arithmetic on copies
        diagnose_all(rows, found);
    }
    // Creating a numpy array needs the interpreter lock, so this must stay after the block above,
    // whose end takes the lock back.
    py::array_t<double> out({d, std::size_t{3}});
    auto o = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < d; ++i) {
        o(i, 0) = found[i].rhat;
        o(i, 1) = found[i].ess_bulk;
        o(i, 2) = found[i].ess_tail;
    }
    return out;
}

// The plain (not rank-normalised, not split) ESS of rows (chains, draws).
double effective_size(const Draws& x) {
    if (x.ndim() != 2) throw py::value_error("_effective_size: draws must be (chains, draws)");
    // The array is already chain by chain, as DrawRows wants it, so one straight copy does; it has
    // to happen before the lock is released.
    calib::DrawRows rows{static_cast<std::size_t>(x.shape(0)), static_cast<std::size_t>(x.shape(1)),
                         std::vector<double>(x.data(), x.data() + x.size())};
    const py::gil_scoped_release released;
    return calib::effective_size(rows);
}

}  // namespace

void register_draw_diagnostics(py::module_& m) {
    m.def("_draw_diagnostics", &draw_diagnostics, py::arg("draws"),
          "Rank-normalised split R-hat, bulk and tail ESS of each parameter of draws (chains, draws, parameters), "
          "as rows of a (parameters, 3) array; NaN where a chain has fewer than 8 draws or a draw is not finite.");
    m.def("_effective_size", &effective_size, py::arg("draws"),
          "The effective sample size of draws (chains, draws) as they are (no split, no ranks); NaN for fewer "
          "than 4 draws a chain or draws that do not vary.");
    // Through py::vectorize a scalar gives a float and an array gives an array of the same shape.
    m.def("_normal_quantile", py::vectorize(&calib::normal_quantile), py::arg("p"),
          "The standard normal quantile, elementwise: -inf at 0, inf at 1, NaN outside [0, 1].");
}
