#include "host/install_tracker.hpp"

#include <algorithm>

namespace murvek::host {

std::pair<std::uint64_t, AppHandle> InstallTracker::begin(const AppHandle& app,
                                                          const std::string& folder) {
  std::uint64_t install;
  {
    std::lock_guard lock(mutex_);
    install = ++last_id_;
    running_.push_back(Install{install, folder, nullptr, {}, {}, {}});
  }
  AppHandle observed = app.observed(
      [self = shared_from_this(), install](const std::string& event, const std::string& payload) {
        self->observe(install, event, payload);
      });
  return {install, std::move(observed)};
}

InstallTracker::Install* InstallTracker::running(std::uint64_t install) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const Install& i) { return i.id == install; });
  return it == running_.end() ? nullptr : &*it;
}

void InstallTracker::observe(std::uint64_t install, const std::string& event,
                             const std::string& payload) {
  std::lock_guard lock(mutex_);
  Install* i = running(install);
  if (!i) return;
  if (event == "download-progress") {
    auto value = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (value.is_discarded()) return;
    i->progress = std::move(value);
    // Progress writes the status line itself; an older status text no longer shows.
    i->status.reset();
  } else if (event == "download-status") {
    auto value = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (value.is_string()) i->status = value.get<std::string>();
  }
}

void InstallTracker::end(std::uint64_t install, const Result<std::string>& outcome) {
  std::lock_guard lock(mutex_);
  Install* i = running(install);
  if (!i) return;
  if (outcome.ok())
    i->version = outcome.value();
  else
    i->error = outcome.error();
  ended_ = std::move(*i);
  running_.erase(running_.begin() + (i - running_.data()));
}

nlohmann::ordered_json InstallTracker::state() const {
  std::lock_guard lock(mutex_);
  const bool is_running = !running_.empty();
  if (!is_running && !ended_) return nullptr;
  const Install& i = is_running ? running_.back() : *ended_;
  const auto text = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["install_path"] = i.folder;
  j["running"] = is_running;
  j["progress"] = i.progress;
  j["status"] = text(i.status);
  j["version"] = text(i.version);
  j["error"] = text(i.error);
  return j;
}

}  // namespace murvek::host
