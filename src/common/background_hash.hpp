#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/sha256.hpp"

namespace murvek {

// SHA-256 on a thread of its own, so that hashing a download overlaps with receiving it
// instead of slowing every piece down. The bytes are copied into blocks of 1 MiB; at most a
// few blocks wait, after which `update` waits for the hash to catch up.
class BackgroundSha256 {
 public:
  BackgroundSha256() = default;
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view bytes);
  // Waits for every byte given, then answers the hash as Sha256::hex_digest does. Once only.
  std::string hex_digest();

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kMaxWaiting = 8;

  void push_block();
  void run();

  std::string block_;  // being filled by the caller
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::deque<std::string> spare_;
  bool closed_ = false;
  Sha256 hash_;
  std::thread worker_;
};

}  // namespace murvek
