#pragma once

// A small blocking channel of fixed capacity between threads. Sending waits
// while the channel is full; receiving waits while it is empty, each spinning
// briefly before it sleeps. Once closed, sends are refused and receivers
// drain what is left.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "support/spin_wait.hpp"

namespace delta_update {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False when the channel is closed; the value is dropped then.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_) {
      lock.unlock();
      support::spin_until([this] {
        return count_.load(std::memory_order_relaxed) < capacity_ ||
               closed_flag_.load(std::memory_order_relaxed);
      });
      lock.lock();
    }
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Empty once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.empty()) {
      lock.unlock();
      support::spin_until([this] {
        return count_.load(std::memory_order_relaxed) > 0 ||
               closed_flag_.load(std::memory_order_relaxed);
      });
      lock.lock();
    }
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closed_flag_.store(true, std::memory_order_relaxed);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
  // Copies of the size and of `closed_` for the spinning waits.
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_flag_{false};
};

}  // namespace delta_update
