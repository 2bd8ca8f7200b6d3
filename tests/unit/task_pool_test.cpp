// The workers of the asynchronous commands, without a web view.
#include "host/task_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvek::host {
namespace {

using namespace std::chrono_literals;

// A pool lives as long as the process: its workers wait on it until the end.
TaskPool& lasting_pool(std::size_t workers) { return *new TaskPool(workers); }

// Tasks that wait until the test lets them go, logging the order in which they started.
class Gate {
 public:
  std::function<void()> task(int n) {
    return [this, n] {
      std::unique_lock lock(mutex_);
      started_.push_back(n);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ > 0; });
      --released_;
      ++finished_;
      changed_.notify_all();
    };
  }
  void release(int n) {
    std::lock_guard lock(mutex_);
    released_ += n;
    changed_.notify_all();
  }
  // The start order once `count` tasks started, or what started within a few seconds.
  std::vector<int> started(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    return started_;
  }
  bool finished(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int released_ = 0;
  int finished_ = 0;
};

TEST(TaskPool, TasksBeyondTheWorkerCapWaitAndStartInTheirOrder) {
  constexpr int kWorkers = 3;
  constexpr int kTasks = 9;
  TaskPool& pool = lasting_pool(kWorkers);
  Gate gate;
  for (int n = 1; n <= kTasks; ++n) ASSERT_TRUE(pool.submit(gate.task(n)).ok());

  std::vector<int> first = gate.started(kWorkers);
  std::this_thread::sleep_for(100ms);  // time for one more to start wrongly
  first = gate.started(kWorkers);
  ASSERT_EQ(first.size(), std::size_t{kWorkers});
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool.workers(), std::size_t{kWorkers});

  // Each task that ends makes room for exactly the next waiting one.
  for (int next = kWorkers + 1; next <= kTasks; ++next) {
    gate.release(1);
    const std::vector<int> order = gate.started(next);
    ASSERT_EQ(order.size(), std::size_t(next));
    EXPECT_EQ(order.back(), next);
  }
  gate.release(kWorkers);
  ASSERT_TRUE(gate.finished(kTasks));
  EXPECT_EQ(pool.workers(), std::size_t{kWorkers});  // kept, never more
}

// Runs `body` in a child process that can start no thread, and answers its exit code and what
// it wrote. 77: threads could not be taken away from this user.
std::pair<int, std::string> without_new_threads(const std::function<int(int out)>& before,
                                                const std::function<int(int out)>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, "pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    int code = before(pipe_fds[1]);
    // Root starts threads past any limit; another user does not.
    if (code == 0 && geteuid() == 0 && setuid(65534) != 0) code = 77;
    const rlimit none{0, 0};
    if (code == 0 && setrlimit(RLIMIT_NPROC, &none) != 0) code = 77;
    if (code == 0) code = body(pipe_fds[1]);
    _exit(code);
  }
  close(pipe_fds[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

void say(int out, const std::string& text) {
  if (write(out, text.data(), text.size()) < 0) return;
}

// Without a worker nothing would ever run the task, so it is refused with the system's reason;
// with one running, the task waits for it.
TEST(TaskPool, ATaskNoWorkerCanTakeIsRefused) {
  TaskPool* busy = nullptr;
  Gate* gate = nullptr;
  const auto [code, said] = without_new_threads(
      [&](int) {
        busy = &lasting_pool(4);
        gate = new Gate;  // outlives the child's tasks
        if (!busy->submit(gate->task(1)).ok()) return 10;
        return gate->started(1).size() == 1 ? 0 : 11;
      },
      [&](int out) {
        bool ran = false;
        TaskPool& idle = lasting_pool(4);
        const Status refused = idle.submit([&] { ran = true; });
        if (refused.ok()) return 20;
        say(out, refused.error());
        if (idle.workers() != 0) return 21;

        if (!busy->submit(gate->task(2)).ok()) return 30;
        gate->release(2);
        if (!gate->finished(2) || busy->workers() != 1) return 31;
        return ran ? 22 : 0;
      });
  if (code == 77) GTEST_SKIP() << "cannot keep this process from starting threads";
  EXPECT_EQ(code, 0) << said;
  EXPECT_FALSE(said.empty());
  std::cout << "refused with: " << said << "\n";
}

}  // namespace
}  // namespace murvek::host
