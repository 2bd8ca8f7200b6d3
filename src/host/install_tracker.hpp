#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace murvek::host {

// The last install this process started, as far as a page needs it to come back to it: a page
// loaded again while the install runs (a reload, a restarted web process) has missed its events
// and will never get its reply.
class InstallTracker : public std::enable_shared_from_this<InstallTracker> {
 public:
  // Starts following an install into `folder`; the answer is `app` with the install's events
  // kept on their way to the page. A later install takes the place of an earlier one. The
  // tracker must be owned by a shared_ptr.
  std::pair<std::uint64_t, AppHandle> begin(const AppHandle& app, const std::string& folder);

  // The outcome of the install `begin` numbered `install`.
  void end(std::uint64_t install, const Result<std::string>& outcome);

  // Null before the first install; else {install_path, running, progress, status, version,
  // error}: the last `download-progress` payload, the `download-status` text shown after it,
  // and once it has ended either the installed version or the failure message.
  nlohmann::ordered_json state() const;

 private:
  void observe(std::uint64_t install, const std::string& event, const std::string& payload);

  mutable std::mutex mutex_;
  std::uint64_t current_ = 0;  // 0: none yet
  std::string folder_;
  bool running_ = false;
  nlohmann::ordered_json progress_;
  std::optional<std::string> status_;
  std::optional<std::string> version_;
  std::optional<std::string> error_;
};

}  // namespace murvek::host
