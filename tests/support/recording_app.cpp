/*
 * Provides an application handle whose callback appends events to a mutex-guarded log that tests
 * copy out.
 */
#include "support/recording_app.hpp"

#include "common/build_config.hpp"

namespace murvek::test {

// The callback owns a share of the log, so it stays usable after this object.
RecordingApp::RecordingApp(std::optional<std::filesystem::path> data_dir)
    : log_(std::make_shared<Log>()),
      handle_(
          APP_IDENTIFIER,
          [log = log_](const std::string& name, std::string payload) {
            std::lock_guard lock(log->mutex);
            log->events.push_back({name, std::move(payload)});
          },
          std::move(data_dir)) {}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(log_->mutex);
  return log_->events;
}

}  // namespace murvek::test
