/*
 * Makes three compartment models of an epidemic callable from Python: one with constant
 * parameters, one with regions coupled by travel, one with a scheduled contact rate. Each register
 * function creates the class, then adds its constructor, its runs, the right-hand side with its
 * Jacobian, and the step settings. The travel helpers between them turn a Python travel matrix
 * into C++ data before the regional model is built. Runs of the regional and scheduled models
 * extend cumulated series kept in the object, so runs and the readers of those series go through
 * the object's mutex.
 */
#include <pybind11/stl.h>

#include <mutex>
#include <vector>

#include "python/binding_helpers.hpp"
#include "python/model_types.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;

void register_seird(py::module_& m) {
    using Model = SEIRD_Model;
    py::class_<Model> cls(m, "SEIRD",
                          "SEIRD model with constant parameters: state (S, E, I, R, D), new exposures beta*S*E.\n\n"
                          "    dS/dt = -beta S E\n"
                          "    dE/dt = beta S E - E/tau_E\n"
                          "    dI/dt = alpha E/tau_E - I/tau_I\n"
                          "    dR/dt = (1 - alpha) E/tau_E + (1 - mu) I/tau_I\n"
                          "    dD/dt = mu I/tau_I\n\n"
                          "Parameters: contact_rate beta (per day, per unit of the state: fractions of the population or persons), "
                          "infected_fraction alpha (0-1, the share of the exposed who become Infected), fatality_fraction mu "
                          "(0-1, the share of the Infected who die), exposed_duration tau_E and infected_duration tau_I (days). "
                          "The Exposed compartment transmits.");
    cls.def(py::init<double, double, double, double, double>(), py::arg("contact_rate"), py::arg("infected_fraction"),
            py::arg("fatality_fraction"), py::arg("exposed_duration"), py::arg("infected_duration"), py::pos_only(),
            "SEIRD(contact_rate, infected_fraction, fatality_fraction, exposed_duration, infected_duration).");
    // This class is a plain alias of the model template and has no guard member, so its runs use
    // the copying wrapper where the two scheduled models use the exclusive one.
    def_run(cls, "run_linear_implicit", unlocked_on_copy(&Model::run_linear_implicit), docs::run_linear_implicit);
    def_run(cls, "run", unlocked_on_copy(&Model::run), docs::run_rk4);
    def_run_adaptive(cls, unlocked_on_copy(&Model::run_adaptive), docs::run_adaptive);
    def_at_state(cls, "system", &Model::system,
                 "Right-hand side at state u (exactly 5 numbers); returns the 5 derivatives.");
    // With the state order S, E, I, R, D, entry 1*5+0 = 5 is the derivative of dE/dt by S, which
    // is beta*E.
    def_at_state(cls, "jacobian", &Model::jacobian,
                 "Jacobian at state u (exactly 5 numbers); returns 25 values, row-major, entry i*5+j = df_i/du_j.");
    def_step_settings(cls);
}

namespace {
using List = std::vector<double>;

// The travel given as a scipy sparse matrix (anything with tocoo()) or as a
// triplet (rows, columns, rates): links, never a dense n x n list.
bool is_sparse_travel(const py::handle& travel) {
    if (py::hasattr(travel, "tocoo")) return true;
    // Only a tuple can be a triplet. A list of three numbers stays a dense matrix, and so does a
    // tuple of three floats, because its items have no length.
    if (!py::isinstance<py::tuple>(travel) || py::len(travel) != 3) return false;
    // Strings have a length too, so they are ruled out by type; such a tuple then fails in the
    // dense conversion, whose message names all accepted forms.
    for (const py::handle item : travel)
        if (!py::hasattr(item, "__len__") || py::isinstance<py::str>(item)) return false;
    return true;
}

// Converts a whole Python sequence or throws. pybind11 refuses a float where an integer is asked
// for, so rows given as [0.0, 1.0] end in the TypeError, while integer rates are accepted as
// doubles.
template <class T>
std::vector<T> cast_list(const py::handle& values, const char* what) {
    try {
        return values.cast<std::vector<T>>();
    } catch (const py::cast_error&) {
        // A cast_error would reach Python as a RuntimeError without saying which of the three
        // lists was bad; the TypeError names it through `what`.
        throw py::type_error(std::string("travel_matrix ") + what);
    }
}

// Expects a value that is_sparse_travel accepted: the branch without tocoo indexes 0, 1 and 2
// unchecked, relying on the three-item tuple test made there.
meshwork::epi::TravelLinks travel_links(int n, const py::handle& travel) {
    // Must come before the cast to std::size_t below, which would turn -1 into the largest
    // possible size. Zero regions pass.
    if (n < 0) throw py::value_error("region_count must be at least 0, got " + std::to_string(n));
    py::object rows, columns, rates;
    if (py::hasattr(travel, "tocoo")) {
        const py::object coo = travel.attr("tocoo")();
        const py::tuple shape = coo.attr("shape");
        // The number of dimensions is tested first, so that shape[1] is not read from a
        // one-dimensional shape. For n = 3 a (3, 4) matrix is refused here, before its entries are
        // copied out.
        if (shape.size() != 2 || shape[0].cast<long long>() != n || shape[1].cast<long long>() != n)
            throw py::value_error("travel_matrix has shape " + py::str(shape).cast<std::string>() + "; " +
                                  std::to_string(n) + " regions need (" + std::to_string(n) + ", " +
                                  std::to_string(n) + ")");
        // In coordinate form entry i is the triple (row[i], col[i], data[i]). tolist turns the
        // arrays into lists of plain Python numbers, so both input forms go through the same
        // conversions below.
        rows = coo.attr("row").attr("tolist")();
        columns = coo.attr("col").attr("tolist")();
        rates = coo.attr("data").attr("tolist")();
    } else {
        rows = travel[py::int_(0)];
        columns = travel[py::int_(1)];
        rates = travel[py::int_(2)];
    }
    const auto r = cast_list<long long>(rows, "rows must be integers");
    const auto c = cast_list<long long>(columns, "columns must be integers");
    const auto v = cast_list<double>(rates, "rates must be numbers");
    // From here on only C++ vectors are used, so other Python threads can run while the links are
    // built. Being declared last, this object is destroyed first, also when an exception passes:
    // the interpreter lock is held again before rows, columns and rates drop their references.
    const py::gil_scoped_release unlocked;
    return meshwork::epi::TravelLinks::from_triplet(static_cast<std::size_t>(n), r, c, v);
}

// Constructor factory for SEIRD_CK. The lists all have the same type, so a swapped pair would
// compile unnoticed: lambda (return) comes before kappa (departure), in the order of the Python
// arguments. The model is returned by value and moved into the Python object, so the class must
// stay movable or copyable in spite of its mutex member.
SEIRD_CK_Helper make_seird_ck(int n, List rates, List rate_times, List f_i, List f_d, List tau_e, List tau_i,
                              const py::object& travel, List sigma, List rho, List lambda, List kappa) {
    // The type of the travel argument picks the model's constructor: links here, a flat list
    // below. With 1000 regions this path avoids a list of a million rates.
    if (is_sparse_travel(travel))
        return SEIRD_CK_Helper(n, std::move(rates), std::move(rate_times), std::move(f_i), std::move(f_d),
                               std::move(tau_e), std::move(tau_i), travel_links(n, travel), std::move(sigma),
                               std::move(rho), std::move(lambda), std::move(kappa));
    List dense;
    try {
        // The dense form is one flat list: for n = 3 the rate from region 1 to region 2 is entry
        // 1*3+2 = 5. A nested list of rows does not convert to numbers and gives the TypeError
        // below.
        dense = travel.cast<List>();
    } catch (const py::cast_error&) {
        throw py::type_error("travel_matrix must be a list of n*n rates, a scipy sparse matrix or a triplet "
                             "(rows, columns, rates)");
    }
    return SEIRD_CK_Helper(n, std::move(rates), std::move(rate_times), std::move(f_i), std::move(f_d),
                           std::move(tau_e), std::move(tau_i), std::move(dense), std::move(sigma), std::move(rho),
                           std::move(lambda), std::move(kappa));
}
}  // namespace

void register_seird_ck(py::module_& m) {
    using Model = SEIRD_CK_Helper;
    py::class_<Model> cls(m, "SEIRD_CK",
                          "Regions coupled by travel: 7 compartments per region (S, E, I, R, D, TS, TE), "
                          "scheduled contact rates.\n\n"
                          "Region j, travel matrix M (M(j, k) from j to k):\n"
                          "    infection_j = beta_j(t) (S_j E_j + E_j sum_k M(k,j) TS_k + S_j sum_k M(k,j) TE_k)\n"
                          "    dS_j/dt = -infection_j - sigma_j S_j + rho_j TS_j\n"
                          "    dE_j/dt = infection_j - E_j/tau_E - kappa_j E_j + lambda_j TE_j\n"
                          "    dI_j/dt = alpha_j E_j/tau_E - I_j/tau_I\n"
                          "    dR_j/dt = (1 - alpha_j) E_j/tau_E + (1 - mu_j) I_j/tau_E\n"
                          "    dD_j/dt = mu_j I_j/tau_E\n"
                          "    dTS_j/dt = sigma_j S_j - rho_j TS_j - TS_j sum_k M(j,k) E_k\n"
                          "    dTE_j/dt = kappa_j E_j - lambda_j TE_j - TS_j sum_k M(j,k) beta_k E_k\n"
                          "(the I-terms of R and D divide by the exposed duration, as designed).\n\n"
                          "Parameters: contact_rate beta (per day, per unit of the state: fractions of the population or persons), "
                          "infected_fraction alpha (0-1, the share of the exposed who become Infected), fatality_fraction mu "
                          "(0-1, the share of the Infected who die), exposed_duration tau_E and infected_duration tau_I (days). "
                          "The Exposed compartment transmits. "
                          "Travel: susceptible_departure_rate sigma, susceptible_return_rate rho, exposed_departure_rate "
                          "kappa, exposed_return_rate lambda (per day); the travel matrix weighs the regions.");
    // The names appear in the Python signature, but pos_only means that callers depend on the
    // order alone; it has to match make_seird_ck.
    cls.def(py::init(&make_seird_ck), py::arg("region_count"), py::arg("contact_rates"),
            py::arg("contact_rate_times"), py::arg("infected_fraction"), py::arg("fatality_fraction"),
            py::arg("exposed_duration"), py::arg("infected_duration"), py::arg("travel_matrix"),
            py::arg("susceptible_departure_rate"), py::arg("susceptible_return_rate"), py::arg("exposed_return_rate"),
            py::arg("exposed_departure_rate"), py::pos_only(),
            "SEIRD_CK(region_count, contact_rates, contact_rate_times, infected_fraction, fatality_fraction, "
            "exposed_duration, infected_duration, travel_matrix, susceptible_departure_rate, "
            "susceptible_return_rate, exposed_return_rate, exposed_departure_rate). travel_matrix: n*n rates "
            "row-major (M[k*n + j] from region k to j), a scipy sparse matrix of shape (n, n), or a triplet "
            "(rows, columns, rates); the diagonal is not used.");
    // Model is spelled out because the run is inherited: the type of &Model::run_linear_implicit
    // names the base class, which has no guard, so the derived class could not be deduced from it.
    def_run(cls, "run_linear_implicit", unlocked_exclusive<Model>(&Model::run_linear_implicit),
            "Integrate the 7*n states from t0 to tend (linearly implicit, step-size control); returns (times, "
            "states) and adds n cumulated series; ValueError for short lists or u0.");
    def_run_adaptive(cls, unlocked_exclusive<Model>(&Model::run_adaptive), docs::run_adaptive_scheduled);
    def_at_state(cls, "system", &Model::system,
                 "Right-hand side at state u (7*n values) and time t; returns 7*n values.");
    // The result grows with the square of the region count: 10 regions have 70 states and 4900
    // entries.
    def_at_state(cls, "jacobian", &Model::jacobian, "Jacobian at (u, t); returns (7n)^2 values, row-major.");
    // The readers take the same exclusive path as the runs, since a run on another thread may be
    // extending the series while they are copied. With 2 regions, three runs leave 6 lists.
    def_step_settings(cls)
        .def("get_cumulated_exposed", unlocked_exclusive<Model>(&Model::get_cumulated_exposed),
             "Cumulated new exposures: one list per region and run, one value per returned time.")
        .def("get_cumulated_infected", unlocked_exclusive<Model>(&Model::get_cumulated_infected),
             "Cumulated flow Exposed -> Infected: one list per region and run, one value per returned time.");
}

void register_seird_vara(py::module_& m) {
    using Model = SEIRD_VARA_Helper;
    using List = std::vector<double>;
    py::class_<Model> cls(m, "SEIRD_VARA",
                          "SEIRD with a contact rate beta(t) that follows a schedule of change times: the equations "
                          "of SEIRD with beta(t) in place of beta.\n\n"
                          "Parameters: contact_rate beta (per day, per unit of the state: fractions of the population or persons), "
                          "infected_fraction alpha (0-1, the share of the exposed who become Infected), fatality_fraction mu "
                          "(0-1, the share of the Infected who die), exposed_duration tau_E and infected_duration tau_I (days). "
                          "The Exposed compartment transmits. "
                          "contact_rates holds the rate before the first change time, then the rate from each change on.");
    // Change times 10 and 30 need three rates: the first holds before 10, the second from 10 on,
    // the third from 30 on.
    cls.def(py::init<List, List, double, double, double, double>(), py::arg("contact_rates"),
            py::arg("contact_rate_times"), py::arg("infected_fraction"), py::arg("fatality_fraction"),
            py::arg("exposed_duration"), py::arg("infected_duration"), py::pos_only(),
            "SEIRD_VARA(contact_rates, contact_rate_times, infected_fraction, fatality_fraction, exposed_duration, "
            "infected_duration); m change times need m + 1 rates.");
    def_run(cls, "run_linear_implicit", unlocked_exclusive<Model>(&Model::run_linear_implicit),
            docs::run_linear_implicit);
    def_run_adaptive(cls, unlocked_exclusive<Model>(&Model::run_adaptive), docs::run_adaptive_scheduled);
    // The two trailing lists arrive as fresh copies: the run fills those,
    // so the caller's lists stay as they were.
    cls.def("run",
            [](Model& self, double t0, List u0, double tend, List exposed_out, List infected_out) {
                // The interpreter lock is given up before the mutex is waited for, and taken back
                // after the mutex is released. In the other order a thread could wait for the
                // mutex while holding the interpreter lock that the mutex's owner needs to finish.
                const Unlocked unlocked;
                const std::lock_guard<std::mutex> lock(self.guard.mutex);
                // The pointers refer to this lambda's own parameters, which live until it returns.
                // The result is converted to Python objects after that, with the interpreter lock
                // held again.
                return self.run(t0, std::move(u0), tend, &exposed_out, &infected_out);
            },
            py::arg("t0"), py::arg("u0"), py::arg("tend"), py::arg("exposed_out"), py::arg("infected_out"),
            py::pos_only(),
            "Integrate with RK4 at the fixed step minimum_stepsize; returns (times, states); the two trailing "
            "lists are accepted and left unchanged; ValueError 'vector::reserve' when tend is a step before t0.");
    def_at_state(cls, "system", &Model::system,
                 "Right-hand side at state u (exactly 5 numbers) and time t; returns 5 values.");
    def_at_state(cls, "jacobian", &Model::jacobian, "Jacobian at (u, t); returns 25 values, row-major.");
    // The series run on across runs in one flat list: a run with 11 recorded times followed by one
    // with 21 leaves 32 values, so callers split them by the lengths of the returned times.
    def_step_settings(cls)
        .def("get_cumulated_exposed", unlocked_exclusive<Model>(&Model::get_cumulated_exposed),
             "Cumulated new exposures beta(t)*S*E, one value per recorded time of every run so far.")
        .def("get_cumulated_infected", unlocked_exclusive<Model>(&Model::get_cumulated_infected),
             "Cumulated flow Exposed -> Infected, one value per recorded time of every run so far.");
}
