/*
 * Combines the build's product name with a WindowRecord left at its defaults.
 */
#include "host/host_config.hpp"

#include "common/build_config.hpp"

namespace murvek::host {

HostConfig build_host_config() { return HostConfig{PRODUCT_NAME, WindowRecord{}}; }

}  // namespace murvek::host
