/*
 * Finds the user's documents folder by reading the user-dirs.dirs text in the configuration
 * folder. The text is cut into lines, each line is tested for a well-formed assignment, and the
 * last one that passes gives the result. Text handling is kept apart from file and environment
 * access, so documents_dir_entry works on its arguments alone.
 */
#include "install/user_dirs.hpp"

#include <fstream>
#include <iterator>

#include "common/xdg.hpp"

namespace murvek {

namespace {

// Counting the carriage return as blank lets files with CRLF line ends parse.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The folder a line assigns to XDG_DOCUMENTS_DIR, if it does so in the published form:
// XDG_DOCUMENTS_DIR="$HOME/..." or XDG_DOCUMENTS_DIR="/...", backslash escaping one character.
std::optional<std::string> documents_line(std::string_view line,
                                          const std::optional<std::string>& home) {
  line = trim_blanks(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != "XDG_DOCUMENTS_DIR")
    return std::nullopt;
  std::string_view value = trim_blanks(line.substr(eq + 1));
  if (value.empty() || value.front() != '"') return std::nullopt;
  value.remove_prefix(1);

  // Cut out the quoted text, keeping the escapes for now: "\$HOME" is no expansion.
  size_t end = 0;
  while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
  // The scan skips two characters at a backslash, so an escaped quote does not end the value. A
  // backslash as the last character pushes end one past the size, which is why the test is >= and
  // not ==.
  if (end >= value.size()) return std::nullopt;  // no closing quote
  std::string_view raw = value.substr(0, end);
  std::string_view rest = trim_blanks(value.substr(end + 1));
  // After the closing quote only blanks or a comment may follow.
  if (!rest.empty() && rest.front() != '#') return std::nullopt;

  std::string prefix;
  if (raw == "$HOME" || raw.starts_with("$HOME/")) {
    if (!home) return std::nullopt;
    prefix = *home;
    // "$HOME/Docs" loses six characters and leaves "Docs"; a bare "$HOME" loses five and leaves
    // nothing, which yields the home folder itself.
    raw.remove_prefix(raw.size() > 5 ? 6 : 5);
  } else if (!raw.starts_with('/')) {
    return std::nullopt;
  }
  std::string unescaped;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A character follows each backslash here, because the scan above stepped over them in pairs.
    if (raw[i] == '\\') ++i;
    unescaped += raw[i];
  }
  if (prefix.empty()) return unescaped;
  return unescaped.empty() ? prefix : join_path(prefix, unescaped);
}

}  // namespace

// Unlike the path operator /, a name that starts with "/" is still appended and does not replace
// the folder.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> documents_dir_entry(std::string_view file_text,
                                               const std::optional<std::string>& home) {
  // Like the shell that may source this file, a later assignment wins.
  std::optional<std::string> found;
  while (!file_text.empty()) {
    auto nl = file_text.find('\n');
    std::string_view line = file_text.substr(0, nl);
    // A last line without a newline uses up the remaining text, which ends the loop.
    file_text.remove_prefix(nl == std::string_view::npos ? file_text.size() : nl + 1);
    // A later line that is malformed or unusable leaves the earlier find in place.
    if (auto dir = documents_line(line, home)) found = std::move(dir);
  }
  return found;
}

std::optional<std::string> user_documents_dir() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto home = home_dir();
  // Without a home folder only absolute entries can still be found.
  return documents_dir_entry(text,
                             home ? std::optional<std::string>(home->string()) : std::nullopt);
}

}  // namespace murvek
