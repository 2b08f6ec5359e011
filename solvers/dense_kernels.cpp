// The one unit that compiles the dense kernels (both instruction-set
// variants); the extensions link it from the core library.
#define MORVANE_DENSE_KERNELS_BODIES
#include "solvers/dense_kernels.hpp"
