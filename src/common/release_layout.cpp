#include "common/release_layout.hpp"

namespace murvek {

std::string release_url(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += name;
  return url;
}

std::string root_file_name(std::uint64_t version) {
  return "root-" + std::to_string(version) + ".json";
}

}  // namespace murvek
