#include "host/run.hpp"

#include <cstdlib>

namespace murvek::host {

void run() { std::exit(0); }

}  // namespace murvek::host
