/*
 * Builds download addresses and tells reserved install names apart by string work alone, touching
 * neither disk nor network.
 */
#include "common/release_layout.hpp"

namespace murvek {

std::string release_url(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += name;
  return url;
}

bool own_temp_name(std::string_view name) {
  // Stem and suffix can share a dot: "_download_temp.zip" passes both tests with 18 characters, so
  // the length must exceed 15 + 4 - 1 = 18.
  return (name.starts_with(kTempStem) && name.ends_with(kTempSuffix) &&
          name.size() > kTempStem.size() + kTempSuffix.size() - 1) ||
         (name.starts_with(kStagingStem) && name.size() > kStagingStem.size());
}

bool reserved_install_name(std::string_view first) {
  return first == kStagingFolderName || first == kIncompleteMarkerName ||
         first == kInstallLockName || first == kDownloadTempName || own_temp_name(first);
}

std::string root_file_name(std::uint64_t version) {
  return "root-" + std::to_string(version) + ".json";
}

}  // namespace murvek
