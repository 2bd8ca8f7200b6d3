#include "install/download_install.hpp"

namespace murvek {

Result<std::string> download_and_install(const AppHandle&, const std::string&, const std::string&) {
  return fail("not implemented");
}

}  // namespace murvek
