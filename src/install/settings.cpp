#include "install/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/leftovers.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/utf8.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";
constexpr const char* kInstallPath = "install_path";
constexpr const char* kInstalledVersion = "installed_version";
constexpr size_t kMaxFileSize = 1024 * 1024;
Status save_failed(int err) { return fail(FailureKind::settings_save, os_error_text(err)); }

// Walks the parse events and keeps only what the record needs: the two known keys directly in
// the top-level object. Anything that makes the file invalid stops the parse.
class SettingsReader : public nlohmann::json::json_sax_t {
 public:
  Settings settings;

  bool null() override { return scalar_value(std::nullopt, true); }
  bool boolean(bool) override { return scalar_value(std::nullopt, false); }
  bool number_integer(number_integer_t) override { return scalar_value(std::nullopt, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar_value(std::nullopt, false); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar_value(std::nullopt, false);
  }
  bool string(string_t& val) override { return scalar_value(std::move(val), true); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the file must hold an object
    return open();
  }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    target_ = nullptr;
    if (val == kInstallPath) {
      target_ = &settings.install_path;
      if (seen_install_path_) return false;
      seen_install_path_ = true;
    } else if (val == kInstalledVersion) {
      target_ = &settings.installed_version;
      if (seen_installed_version_) return false;
      seen_installed_version_ = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  // A value directly under a known key must be a string or null.
  bool scalar_value(std::optional<std::string> text, bool allowed) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && target_) {
      if (!allowed) return false;
      *target_ = std::move(text);
      target_ = nullptr;
    }
    return true;
  }

  bool open() {
    if (depth_ == 1 && target_) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::optional<std::string>* target_ = nullptr;
  bool seen_install_path_ = false;
  bool seen_installed_version_ = false;
};

// Only a regular file of sane size is a settings file. Anything else (a FIFO that would block,
// a device, a huge file) reads as no settings, at once.
std::optional<std::string> read_settings_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxFileSize))
    return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A file that grows past the limit while we read is no settings file either.
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxFileSize) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// A file nobody may write to stays as it is. Root passes every access check, so a file without
// any write bit counts as read-only as well.
bool is_read_only(const fs::path& path, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT;
}

}  // namespace

std::optional<fs::path> settings_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);  // 0777 before the umask; failure shows up on open
  return *dir / kFileName;
}

int sweep_settings_leftovers(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return 0;
  return sweep_leftovers(*dir,
                         [](std::string_view name) { return is_replace_temp(name, kFileName); });
}

Settings load_settings(const AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return {};
  auto text = read_settings_file(*path);
  if (!text) return {};
  return parse_settings(*text).value_or(Settings{});
}

Status save_settings(const AppHandle& app, const Settings& settings) {
  auto path = settings_path(app);
  if (!path) return save_failed(ENOENT);  // no data folder to keep it in
  const std::string text = serialize_settings(settings);

  // Replace what the name points at: a linked settings file keeps its link.
  fs::path target = *path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    auto resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }

  struct stat old_st {};
  bool replacing = ::stat(target.c_str(), &old_st) == 0;
  if (replacing && S_ISDIR(old_st.st_mode)) return save_failed(EISDIR);
  if (replacing && !S_ISREG(old_st.st_mode)) return save_failed(EINVAL);
  if (replacing && is_read_only(target, old_st)) return save_failed(EACCES);

  // The replaced file keeps the mode it was given.
  const std::optional<mode_t> mode =
      replacing ? std::optional<mode_t>(old_st.st_mode & 07777) : std::nullopt;
  if (int err = replace_file(target, text.data(), text.size(), mode)) return save_failed(err);
  return ok_status();
}

std::string serialize_settings(const Settings& settings) {
  auto field = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j[kInstallPath] = field(settings.install_path);
  j[kInstalledVersion] = field(settings.installed_version);
  // Text that is not UTF-8 cannot be written as JSON; U+FFFD stands in rather than failing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Settings> parse_settings(std::string_view text) {
  // JSON white space does not include a byte order mark.
  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                 nlohmann::json::input_format_t::json, true))
    return std::nullopt;
  return reader.settings;
}

}  // namespace murvek
