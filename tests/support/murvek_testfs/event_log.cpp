/*
 * Appends tab-separated lines to a descriptor that open sets and the destructor closes; without
 * one, add does nothing. Paths are escaped the same way in add and path_field. The text in `more`
 * is written unescaped, so its tabs separate further fields.
 */
#include "event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace murvek::testfs {

namespace {

std::string escaped(const char* path) {
  if (!path) return "-";
  std::string out;
  for (const char* p = path; *p; ++p) {
    switch (*p) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      // Doubled so that a backslash followed by t in a name stays distinct from an escaped tab.
      case '\\':
        out += "\\\\";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

}  // namespace

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventLog::open(const std::string& file) {
  if (file.empty()) return true;
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void EventLog::add(const char* op, const char* path, const std::string& more) {
  if (fd_ < 0) return;
  std::string line = op;
  line += '\t';
  line += escaped(path);
  if (!more.empty()) {
    line += '\t';
    line += more;
  }
  line += '\n';
  // One write per line: with O_APPEND a line is never split by another writer.
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

std::string EventLog::path_field(const char* path) { return escaped(path); }

}  // namespace murvek::testfs
