#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/result.hpp"

namespace support {

// An unbounded first-in-first-out channel with any number of senders and one
// receiver. Sending never waits. The receiver sees the end only after every
// sender is gone and every value sent before has been received; values still
// buffered when the receiver goes away are destroyed.

// A send refused because the receiver is gone or closed; the value comes back.
template <class T>
struct SendError {
  T value;
};

enum class TryReceiveError { Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiving = true;  // the receiver exists and has not closed
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Appends the value; refused only when the receiver is gone or closed.
  Result<void, SendError<T>> send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiving) return fail(SendError<T>{std::move(value)});
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // True once sends are refused.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiving;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks the calling thread until a value arrives; empty once the channel
  // is closed and drained. Not for coroutines: it would hold their thread.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] {
      return !state_->items.empty() || state_->senders == 0 || !state_->receiving;
    });
    return take(lock);
  }

  Result<T, TryReceiveError> try_receive() {
    std::unique_lock lock(state_->mutex);
    if (auto value = take(lock)) return std::move(*value);
    if (state_->senders == 0 || !state_->receiving) return fail(TryReceiveError::Closed);
    return fail(TryReceiveError::Empty);
  }

  // Refuses further sends; values already sent can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiving = false;
      discarded.swap(state_->items);
    }
    state_.reset();
    // The buffered values are destroyed here, outside the lock.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace support
