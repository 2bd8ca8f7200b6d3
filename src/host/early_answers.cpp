#include "host/early_answers.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/release_check.hpp"

namespace murvek::host {

namespace {

using Clock = std::chrono::steady_clock;

// One row's early answer, shared by the thread that asks and the first call that takes it.
class EarlyAnswer {
 public:
  explicit EarlyAnswer(Clock::time_point until) : until_(until) {}

  void finish(std::string inputs, Reply reply, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
    reply_ = std::move(reply);
    error_ = error;
    done_ = true;
    ready_.notify_all();
  }

  // The first caller in time claims the answer; everybody else asks for themselves.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    if (Clock::now() > until_) {
      reply_ = {};  // nobody takes it any more
      return false;
    }
    return true;
  }

  // After a successful claim: the answer once it is there, unless it was asked with other
  // inputs than the caller has now. A body that threw throws here again, to the same caller
  // code that would have seen it.
  std::optional<Reply> take(const std::string& inputs) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
    if (inputs != inputs_) return std::nullopt;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(reply_);
  }

 private:
  const Clock::time_point until_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool claimed_ = false;
  bool done_ = false;
  std::string inputs_;
  Reply reply_;
  std::exception_ptr error_;
};

}  // namespace

void start_early_answers(CommandTable& table, const AppHandle& app, Clock::duration window) {
  const Clock::time_point until = Clock::now() + window;
  // Both checks read the same signed manifest: one fetch and verification serves them.
  auto manifest = std::make_shared<ManifestShare>();
  for (CommandSpec& row : table) {
    if (!row.early_inputs) continue;
    auto answer = std::make_shared<EarlyAnswer>(until);
    CommandBody body = row.body;
    EarlyInputs inputs_of = row.early_inputs;
    try {
      std::thread([answer, body, inputs_of, app, manifest] {
        ManifestShare::Scope shared(manifest);
        std::string inputs;
        Reply reply;
        std::exception_ptr error;
        try {
          inputs = inputs_of(app);
          reply = body(app, nlohmann::json::object());
        } catch (...) {
          error = std::current_exception();
        }
        answer->finish(std::move(inputs), std::move(reply), error);
      }).detach();
    } catch (const std::system_error&) {
      continue;  // no thread, no early answer: the page's call asks as it always did
    }
    row.body = [answer, body, inputs_of](const AppHandle& app, const nlohmann::json& args) {
      if (answer->claim())
        if (std::optional<Reply> early = answer->take(inputs_of(app))) return std::move(*early);
      return body(app, args);
    };
  }
}

}  // namespace murvek::host
