#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"

namespace murvek::test {

struct RecordedEvent {
  std::string name;
  std::string payload_json;
};

// The core's fake application handle: a fixed data folder and a log of every event sent.
class RecordingApp {
 public:
  explicit RecordingApp(std::optional<std::filesystem::path> data_dir = std::nullopt);

  const AppHandle& handle() const { return handle_; }
  std::vector<RecordedEvent> events() const;

 private:
  struct Log {
    std::mutex mutex;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<Log> log_;
  AppHandle handle_;
};

}  // namespace murvek::test
