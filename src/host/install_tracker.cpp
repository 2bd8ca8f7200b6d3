#include "host/install_tracker.hpp"

namespace murvek::host {

std::pair<std::uint64_t, AppHandle> InstallTracker::begin(const AppHandle& app,
                                                          const std::string& folder) {
  std::uint64_t install;
  {
    std::lock_guard lock(mutex_);
    install = ++current_;
    folder_ = folder;
    running_ = true;
    progress_ = nullptr;
    status_.reset();
    version_.reset();
    error_.reset();
  }
  AppHandle observed = app.observed(
      [self = shared_from_this(), install](const std::string& event, const std::string& payload) {
        self->observe(install, event, payload);
      });
  return {install, std::move(observed)};
}

void InstallTracker::observe(std::uint64_t install, const std::string& event,
                             const std::string& payload) {
  std::lock_guard lock(mutex_);
  if (install != current_) return;
  if (event == "download-progress") {
    auto value = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (value.is_discarded()) return;
    progress_ = std::move(value);
    // Progress writes the status line itself; an older status text no longer shows.
    status_.reset();
  } else if (event == "download-status") {
    auto value = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (value.is_string()) status_ = value.get<std::string>();
  }
}

void InstallTracker::end(std::uint64_t install, const Result<std::string>& outcome) {
  std::lock_guard lock(mutex_);
  if (install != current_) return;
  running_ = false;
  if (outcome.ok())
    version_ = outcome.value();
  else
    error_ = outcome.error();
}

nlohmann::ordered_json InstallTracker::state() const {
  std::lock_guard lock(mutex_);
  if (current_ == 0) return nullptr;
  const auto text = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["install_path"] = folder_;
  j["running"] = running_;
  j["progress"] = progress_;
  j["status"] = text(status_);
  j["version"] = text(version_);
  j["error"] = text(error_);
  return j;
}

}  // namespace murvek::host
