#include "host/task_pool.hpp"

#include <exception>
#include <thread>

namespace murvek::host {

TaskPool::TaskPool(std::size_t max_workers) : max_workers_(max_workers) {}

Status TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && workers_ < max_workers_) {
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
      ++idle_;  // it takes the next task as soon as it runs
    } catch (const std::exception& e) {
      // With a worker running the call waits for it; with none it would wait forever.
      if (workers_ == 0) {
        queue_.pop_back();
        return fail(e.what());
      }
    }
  }
  wake_.notify_one();
  return ok_status();
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();  // tasks catch their own failures
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

TaskPool& command_pool() {
  // Never destroyed: workers may still wait on it while the process ends.
  static TaskPool* pool = new TaskPool(kCommandWorkers);
  return *pool;
}

TaskPool& check_pool() {
  static TaskPool* pool = new TaskPool(kCheckWorkers);
  return *pool;
}

}  // namespace murvek::host
