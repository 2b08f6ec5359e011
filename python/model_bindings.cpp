#include <pybind11/stl.h>

#include <vector>

#include "models/seird.hpp"
#include "models/seird_ck.hpp"
#include "models/seird_vara.hpp"
#include "python/registrations.hpp"

namespace py = pybind11;
using meshwork::epi::SEIRD;

// The bound types of the regional and the time-varying model.
class SEIRD_CK_Helper : public meshwork::epi::SEIRD_CK<std::vector<double>> {
public:
    using SEIRD_CK::SEIRD_CK;
};

class SEIRD_VARA_Helper : public meshwork::epi::SEIRD_VARA<std::vector<double>> {
public:
    using SEIRD_VARA::SEIRD_VARA;
};

void register_seird(py::module_& m) {
    using Model = SEIRD<std::vector<double>>;
    py::class_<Model>(m, "SEIRD")
        .def(py::init<double, double, double, double, double>())
        .def("run_linear_implicit", &Model::run_linear_implicit)
        .def("run", &Model::run)
        .def("system", &Model::system)
        .def("jacobian", &Model::jacobian)
        .def("change_minimum_stepsize", &Model::change_minimum_stepsize)
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol)
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize);
}

void register_seird_ck(py::module_& m) {
    using Model = SEIRD_CK_Helper;
    using List = std::vector<double>;
    py::class_<Model>(m, "SEIRD_CK")
        .def(py::init<int, List, List, List, List, List, List, List, List, List, List, List>())
        .def("run_linear_implicit", &Model::run_linear_implicit)
        .def("system", &Model::system)
        .def("jacobian", &Model::jacobian)
        .def("change_minimum_stepsize", &Model::change_minimum_stepsize)
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol)
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize)
        .def("get_cumulated_exposed", &Model::get_cumulated_exposed)
        .def("get_cumulated_infected", &Model::get_cumulated_infected);
}

void register_seird_vara(py::module_& m) {
    using Model = SEIRD_VARA_Helper;
    using List = std::vector<double>;
    py::class_<Model>(m, "SEIRD_VARA")
        .def(py::init<List, List, double, double, double, double>())
        .def("run_linear_implicit", &Model::run_linear_implicit)
        // The two trailing lists arrive as fresh copies: the run fills those,
        // so the caller's lists stay as they were.
        .def("run",
             [](Model& self, double t0, List u0, double tend, List exposed_out, List infected_out) {
                 return self.run(t0, std::move(u0), tend, &exposed_out, &infected_out);
             })
        .def("system", &Model::system)
        .def("jacobian", &Model::jacobian)
        .def("change_minimum_stepsize", &Model::change_minimum_stepsize)
        .def("change_linear_implicit_tol", &Model::change_linear_implicit_tol)
        .def("change_linear_implicit_maximum_stepsize", &Model::change_linear_implicit_maximum_stepsize)
        .def("get_cumulated_exposed", &Model::get_cumulated_exposed)
        .def("get_cumulated_infected", &Model::get_cumulated_infected);
}
