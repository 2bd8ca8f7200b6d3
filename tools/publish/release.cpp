/*
 * Holds the helpers the publishing code shares: rules for version texts, reading and replacing
 * whole files, and a temporary folder bound to a scope. The version checks answer with the second
 * half of a sentence, which callers put after a file name.
 */
#include "publish/release.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"

namespace murvek::publish {

std::optional<std::string> version_file_problem(std::string_view text) {
  if (!is_valid_utf8(text)) return "is not UTF-8 text";
  // The mark is no white space to the launcher: it would become part of the version.
  if (text.starts_with("\xef\xbb\xbf")) return "starts with a byte-order mark";
  std::string version = trim_version(text);
  if (version.empty()) return "is empty";
  // The launcher keeps inner line breaks, so the player's version would hold them too.
  for (std::string_view brk :
       {"\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (version.find(brk) != std::string::npos) return "holds more than one line";
  }
  return std::nullopt;
}

std::optional<std::string> version_argument_problem(std::string_view version) {
  if (auto problem = version_file_problem(version)) return problem;
  // Text from a file may end in a line break, an argument may not: "1.2\n" passes the check above
  // and is refused here.
  if (trim_version(version) != version) return "has white space at its start or end";
  return std::nullopt;
}

Status write_file_atomically(const std::filesystem::path& folder, std::string_view name,
                             std::string_view content) {
  const std::filesystem::path target = folder / std::string(name);
  if (int err = replace_file(target, content.data(), content.size(), 0644))
    return fail("cannot write " + target.string() + ": " + os_error_text(err));
  return ok_status();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets a fail bit on `text` only, so it comes back as an empty string, not as
  // nothing.
  if (in.bad()) return std::nullopt;
  return text.str();
}

ScratchFolder::ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/murvek-publish-XXXXXX";
  // mkdtemp fills in the X's in place, so `pattern` holds the real name only after success.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace murvek::publish
