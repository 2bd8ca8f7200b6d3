#include "install/extract.hpp"

namespace murvek {

Status extract_archive(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("not implemented");
}

}  // namespace murvek
