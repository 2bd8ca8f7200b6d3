/*
 * Hashes a byte stream on a worker thread, fed through a bounded queue. Full blocks travel from
 * the caller through waiting_ to run(), and used buffers return through spare_ to save
 * allocations. mutex_ guards both queues and closed_, while hash_ is the worker's until it is
 * joined.
 */
#include "common/background_hash.hpp"

namespace murvek {

BackgroundSha256::~BackgroundSha256() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Without a digest request the queued blocks are worthless, so they are dropped.
    waiting_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

void BackgroundSha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (block_.capacity() < kBlock) block_.reserve(kBlock);
    const std::size_t n = std::min(bytes.size(), kBlock - block_.size());
    block_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (block_.size() == kBlock) push_block();
  }
}

void BackgroundSha256::push_block() {
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
  waiting_.push_back(std::move(block_));
  block_.clear();
  if (!spare_.empty()) {
    block_ = std::move(spare_.front());
    spare_.pop_front();
    block_.clear();
  }
  changed_.notify_all();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
    // Leaving only on an empty queue lets hex_digest close it and still have each queued block
    // hashed.
    if (waiting_.empty()) return;
    std::string block = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    // Hashing runs unlocked so that the caller can queue meanwhile.
    lock.unlock();
    hash_.update(block);
    lock.lock();
    if (spare_.size() < 2) spare_.push_back(std::move(block));
  }
}

std::string BackgroundSha256::hex_digest() {
  if (worker_.joinable()) {
    if (!block_.empty()) push_block();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    worker_.join();
  } else {
    // Less than 1 MiB in total never started a thread.
    hash_.update(block_);
  }
  block_.clear();
  return hash_.hex_digest();
}

}  // namespace murvek
