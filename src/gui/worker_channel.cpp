/*
 * Implements an unbounded multi-producer channel on one shared state guarded by a mutex. Senders
 * append to a deque and signal a condition variable, and the receiver takes from the front. Each
 * sender copy raises a count, and the receiver reads the end only once that count is zero and the
 * queue is empty. Destroying the receiver turns receiving off and drops what was buffered, so
 * later sends return false.
 */
#include "src/gui/worker_channel.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace updater_bootstrap::gui {

namespace detail {

struct WorkerChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WorkerMessage> items;
  // Starts at 1 for the sender make_worker_channel builds; each copy adds one and each release
  // subtracts one.
  std::size_t senders = 1;
  bool receiving = true;
};

}  // namespace detail

using detail::WorkerChannelState;

WorkerSender::WorkerSender(std::shared_ptr<WorkerChannelState> state) : state_(std::move(state)) {}

WorkerSender::WorkerSender(const WorkerSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

// A moved-from sender holds no state, so its destructor leaves the count untouched.
WorkerSender::WorkerSender(WorkerSender&& other) noexcept : state_(std::move(other.state_)) {}

// Takes its argument by value, so the old state ends up in other and is released when other is
// destroyed.
WorkerSender& WorkerSender::operator=(WorkerSender other) noexcept {
  state_.swap(other.state_);
  return *this;
}

WorkerSender::~WorkerSender() { release(); }

void WorkerSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Waking every waiter after the last release lets a blocked receive see senders == 0 and return
  // empty.
  if (last) state_->ready.notify_all();
  state_.reset();
}

bool WorkerSender::send(WorkerMessage message) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving) return false;
    state_->items.push_back(std::move(message));
  }
  // The notify comes after the lock is dropped, so the woken receiver can take the mutex at once.
  state_->ready.notify_one();
  return true;
}

WorkerReceiver::WorkerReceiver(std::shared_ptr<WorkerChannelState> state)
    : state_(std::move(state)) {}

WorkerReceiver::WorkerReceiver(WorkerReceiver&& other) noexcept : state_(std::move(other.state_)) {}

WorkerReceiver& WorkerReceiver::operator=(WorkerReceiver&& other) noexcept {
  if (this != &other) {
    // Moving the current state into a temporary makes that temporary's destructor close the old
    // channel before the new one is taken.
    WorkerReceiver old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerReceiver::~WorkerReceiver() {
  if (!state_) return;
  std::deque<WorkerMessage> discarded;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
    discarded.swap(state_->items);
  }
  // The buffered messages are destroyed here, outside the lock.
}

support::Result<WorkerMessage, TryReceiveError> WorkerReceiver::try_receive() {
  if (!state_) return support::fail(TryReceiveError::Disconnected);
  std::lock_guard lock(state_->mutex);
  if (!state_->items.empty()) {
    WorkerMessage message = std::move(state_->items.front());
    state_->items.pop_front();
    return message;
  }
  // An empty queue reads as Disconnected only when no sender remains, so queued messages are
  // always handed out first.
  return support::fail(state_->senders == 0 ? TryReceiveError::Disconnected
                                            : TryReceiveError::Empty);
}

std::optional<WorkerMessage> WorkerReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wakeups and lets buffered messages be received even after every
  // sender is gone.
  state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->senders == 0; });
  if (state_->items.empty()) return std::nullopt;
  std::optional<WorkerMessage> message(std::move(state_->items.front()));
  state_->items.pop_front();
  return message;
}

std::pair<WorkerSender, WorkerReceiver> make_worker_channel() {
  auto state = std::make_shared<WorkerChannelState>();
  return {WorkerSender(state), WorkerReceiver(state)};
}

}  // namespace updater_bootstrap::gui
