/*
 * Stores what an install put into a folder as one JSON file inside that folder, and takes the
 * stamps by which a later run recognises unchanged files. Loading checks the file's kind, size and
 * format number before it reads rows, and passes each path through the same name rules as release
 * entries, so that both can be compared as plain strings.
 */
#include "install/install_record.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "unzip/entry_name.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A record larger than this is not ours.
constexpr std::uintmax_t kMaxRecordBytes = 64u << 20;

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. Two writes within the
  // same second can thus still differ.
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<InstallRecord> load_install_record(const fs::path& folder) {
  const fs::path file = folder / kInstallRecordName;
  std::error_code ec;
  // symlink_status does not follow a link, so a linked record counts as none. When file_size fails
  // it returns the largest value, which the limit also turns away.
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) ||
      fs::file_size(file, ec) > kMaxRecordBytes)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("format", 0) != 1) return std::nullopt;
  // A missing key or a wrong type in a single row throws and discards the whole record, whereas an
  // unusable path below costs only its own row.
  try {
    InstallRecord record;
    record.version = doc.value("version", std::string());
    for (const json& f : doc.at("files")) {
      RecordedFile r;
      r.path = f.at("path").get<std::string>();
      r.stamp.size = f.at("size").get<std::uint64_t>();
      r.stamp.mtime_ns = f.at("mtime_ns").get<std::int64_t>();
      r.sha256 = f.at("sha256").get<std::string>();
      if (!usable_name(r.path, false)) continue;
      r.path = normal_entry_name(r.path);
      if (r.path.empty()) continue;
      record.files.push_back(std::move(r));
    }
    return record;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

Status save_install_record(const fs::path& folder, const InstallRecord& record) {
  json doc;
  doc["format"] = 1;
  doc["version"] = record.version;
  json files = json::array();
  for (const RecordedFile& f : record.files)
    files.push_back({{"path", f.path},
                     {"size", f.stamp.size},
                     {"mtime_ns", f.stamp.mtime_ns},
                     {"sha256", f.sha256}});
  doc["files"] = std::move(files);
  const std::string text = doc.dump();
  // replace_file returns 0 on success, otherwise the system error number that becomes the
  // failure's text.
  if (int err = replace_file(folder / kInstallRecordName, text.data(), text.size()))
    return fail(FailureKind::file_write, os_error_text(err));
  return ok_status();
}

}  // namespace murvek
