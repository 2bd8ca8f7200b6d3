#pragma once

#include <string>

namespace murvek::testfs {

// One line per operation, appended and written at once so that the log is whole up to the last
// operation even when the file system is killed. Fields are separated by tabs; a tab, newline or
// backslash inside a path is written as \t, \n or \\.
class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Empty `file`: no log. Returns false when the file cannot be opened.
  bool open(const std::string& file);
  bool enabled() const { return fd_ >= 0; }

  // `path` nullptr stands for a file that has no name any more.
  void add(const char* op, const char* path, const std::string& more = {});
  // A path as `add` writes it, for a second path in `more`.
  static std::string path_field(const char* path);

 private:
  int fd_ = -1;
};

}  // namespace murvek::testfs
