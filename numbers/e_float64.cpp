// The one unit that compiles the interval arithmetic; the extensions link it
// from the core library.
#define MORVANE_E_FLOAT64_BODIES
#include "numbers/e_float64.hpp"
