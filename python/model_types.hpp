#pragma once
// The model types as Python sees them. The regional and the time-varying
// model are bound through thin derived classes in the global namespace; their
// runs extend the cumulated series, so each object carries the mutex that
// keeps concurrent runs on it whole.
#include <vector>

#include "models/seird.hpp"
#include "models/seird_ck.hpp"
#include "models/seird_pde.hpp"
#include "models/seird_vara.hpp"
#include "python/binding_helpers.hpp"

class SEIRD_CK_Helper : public meshwork::epi::SEIRD_CK<std::vector<double>> {
public:
    using SEIRD_CK::SEIRD_CK;
    ObjectMutex guard;
};

class SEIRD_VARA_Helper : public meshwork::epi::SEIRD_VARA<std::vector<double>> {
public:
    using SEIRD_VARA::SEIRD_VARA;
    ObjectMutex guard;
};

using SEIRD_Model = meshwork::epi::SEIRD<std::vector<double>>;
using SEIRD_PDE_Model = meshwork::epi::SEIRD_PDE<std::vector<double>, meshwork::epi::seird::Geometry::Rectangular>;
