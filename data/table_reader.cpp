// The one unit that compiles the observed-data reader; the extensions link it
// from the core library.
#define MORVANE_TABLE_READER_BODIES
#include "data/table_reader.hpp"
