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
                          "SEIRD model with constant parameters: state (S, E, I, R, D), new exposures beta*S*E.");
    cls.def(py::init<double, double, double, double, double>(), py::arg("contact_rate"), py::arg("infected_fraction"),
            py::arg("fatality_fraction"), py::arg("exposed_duration"), py::arg("infected_duration"), py::pos_only(),
            "SEIRD(contact_rate, infected_fraction, fatality_fraction, exposed_duration, infected_duration).");
    def_run(cls, "run_linear_implicit", unlocked_on_copy(&Model::run_linear_implicit), docs::run_linear_implicit);
    def_run(cls, "run", unlocked_on_copy(&Model::run), docs::run_rk4);
    def_run_adaptive(cls, unlocked_on_copy(&Model::run_adaptive), docs::run_adaptive);
    def_at_state(cls, "system", &Model::system,
                 "Right-hand side at state u (exactly 5 numbers); returns the 5 derivatives.");
    def_at_state(cls, "jacobian", &Model::jacobian,
                 "Jacobian at state u (exactly 5 numbers); returns 25 values, row-major, entry i*5+j = df_i/du_j.");
    def_step_settings(cls);
}

void register_seird_ck(py::module_& m) {
    using Model = SEIRD_CK_Helper;
    using List = std::vector<double>;
    py::class_<Model> cls(m, "SEIRD_CK",
                          "Regions coupled by travel: 7 compartments per region (S, E, I, R, D, TS, TE), "
                          "scheduled contact rates.");
    cls.def(py::init<int, List, List, List, List, List, List, List, List, List, List, List>(), py::arg("region_count"),
            py::arg("contact_rates"), py::arg("contact_rate_times"), py::arg("infected_fraction"),
            py::arg("fatality_fraction"), py::arg("exposed_duration"), py::arg("infected_duration"),
            py::arg("travel_matrix"), py::arg("susceptible_departure_rate"), py::arg("susceptible_return_rate"),
            py::arg("exposed_return_rate"), py::arg("exposed_departure_rate"), py::pos_only(),
            "SEIRD_CK(region_count, contact_rates, contact_rate_times, infected_fraction, fatality_fraction, "
            "exposed_duration, infected_duration, travel_matrix, susceptible_departure_rate, "
            "susceptible_return_rate, exposed_return_rate, exposed_departure_rate).");
    def_run(cls, "run_linear_implicit", unlocked_exclusive<Model>(&Model::run_linear_implicit),
            "Integrate the 7*n states from t0 to tend (linearly implicit, step-size control); returns (times, "
            "states) and adds n cumulated series; ValueError for short lists or u0.");
    def_run_adaptive(cls, unlocked_exclusive<Model>(&Model::run_adaptive), docs::run_adaptive_scheduled);
    def_at_state(cls, "system", &Model::system,
                 "Right-hand side at state u (7*n values) and time t; returns 7*n values.");
    def_at_state(cls, "jacobian", &Model::jacobian, "Jacobian at (u, t); returns (7n)^2 values, row-major.");
    def_step_settings(cls)
        .def("get_cumulated_exposed", unlocked_exclusive<Model>(&Model::get_cumulated_exposed),
             "Cumulated new exposures: one list per region and run, one value per returned time.")
        .def("get_cumulated_infected", unlocked_exclusive<Model>(&Model::get_cumulated_infected),
             "Cumulated flow Exposed -> Infected: one list per region and run, one value per returned time.");
}

void register_seird_vara(py::module_& m) {
    using Model = SEIRD_VARA_Helper;
    using List = std::vector<double>;
    py::class_<Model> cls(m, "SEIRD_VARA", "SEIRD with a contact rate that follows a schedule of change times.");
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
                const Unlocked unlocked;
                const std::lock_guard<std::mutex> lock(self.guard.mutex);
                return self.run(t0, std::move(u0), tend, &exposed_out, &infected_out);
            },
            py::arg("t0"), py::arg("u0"), py::arg("tend"), py::arg("exposed_out"), py::arg("infected_out"),
            py::pos_only(),
            "Integrate with RK4 at the fixed step minimum_stepsize; returns (times, states); the two trailing "
            "lists are accepted and left unchanged; ValueError 'vector::reserve' when tend is a step before t0.");
    def_at_state(cls, "system", &Model::system,
                 "Right-hand side at state u (exactly 5 numbers) and time t; returns 5 values.");
    def_at_state(cls, "jacobian", &Model::jacobian, "Jacobian at (u, t); returns 25 values, row-major.");
    def_step_settings(cls)
        .def("get_cumulated_exposed", unlocked_exclusive<Model>(&Model::get_cumulated_exposed),
             "Cumulated new exposures beta(t)*S*E, one value per recorded time of every run so far.")
        .def("get_cumulated_infected", unlocked_exclusive<Model>(&Model::get_cumulated_infected),
             "Cumulated flow Exposed -> Infected, one value per recorded time of every run so far.");
}
