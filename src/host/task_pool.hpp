#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/result.hpp"

namespace murvek::host {

// The worker threads of the asynchronous commands: at most `max_workers`, started as calls
// need them and kept for the next ones. Calls beyond that wait in the order they came.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_workers);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`. Never throws: when not a single worker can be started, nothing would run
  // it, so it is not queued and the failure is the system's reason.
  Status submit(std::function<void()> task);

  std::size_t workers() const;

 private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// Large enough that everything the page runs side by side (the launcher check, the install
// check, a download, a self-update waiting for it) never waits for a free worker.
inline constexpr std::size_t kCommandWorkers = 16;

// The version checks end within their deadline, so a few workers of their own always come free
// soon, whatever the downloads in the other pool are doing.
inline constexpr std::size_t kCheckWorkers = 8;

// The process's pools for asynchronous commands and for the checks; they live until the process
// ends.
TaskPool& command_pool();
TaskPool& check_pool();

}  // namespace murvek::host
