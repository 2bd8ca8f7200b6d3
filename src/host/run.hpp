#pragma once

namespace murvek::host {

// Assembles and runs the application; never returns.
[[noreturn]] void run();

}  // namespace murvek::host
