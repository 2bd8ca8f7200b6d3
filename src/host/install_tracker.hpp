#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace murvek::host {

// The installs this process runs, as far as a page needs them to come back to one: a page
// loaded again while an install runs (a reload, a restarted web process) has missed its events
// and will never get its reply.
class InstallTracker : public std::enable_shared_from_this<InstallTracker> {
 public:
  // Starts following an install into `folder`; the answer is `app` with the install's events
  // kept on their way to the page. The tracker must be owned by a shared_ptr.
  std::pair<std::uint64_t, AppHandle> begin(const AppHandle& app, const std::string& folder);

  // The outcome of the install `begin` numbered `install`.
  void end(std::uint64_t install, const Result<std::string>& outcome);

  // The latest install still running, else the one that ended last, else null:
  // {install_path, running, progress, status, version, error}, with the last `download-progress`
  // payload, the `download-status` text shown after it, and once it has ended either the
  // installed version or the failure message. A second install refused at once (its folder is
  // locked) does not hide the one still running.
  nlohmann::ordered_json state() const;

 private:
  struct Install {
    std::uint64_t id = 0;
    std::string folder;
    nlohmann::ordered_json progress;
    std::optional<std::string> status;
    std::optional<std::string> version;
    std::optional<std::string> error;
  };

  void observe(std::uint64_t install, const std::string& event, const std::string& payload);
  Install* running(std::uint64_t install);

  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::vector<Install> running_;  // in the order they began
  std::optional<Install> ended_;  // the one that ended last
};

}  // namespace murvek::host
