#include "src/install/response_channel.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

#include "support/async_completion.hpp"
#include "support/unique_function.hpp"

namespace updater_bootstrap {

namespace detail {

struct ResponseChannelState {
  std::mutex mutex;
  std::deque<ResponseMessage> items;
  std::size_t senders = 1;
  bool receiving = true;
  // The waiting receive, woken (on its own executor) by the next change.
  support::UniqueFunction<void()> waiter;

  // Under the mutex: whether a waiting receive would have something to see.
  bool changed() const { return !items.empty() || senders == 0 || !receiving; }
};

}  // namespace detail

namespace {

using detail::ResponseChannelState;

// Completes, on the awaiting coroutine's executor, once the channel has a
// message, has lost its last sender or is closed. A plain function, so that
// nothing with captures is built inside the caller's co_await.
asio::awaitable<void> wait_for_change(std::shared_ptr<ResponseChannelState> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<ResponseChannelState> channel) {
        support::UniqueFunction<void()> wake =
            [completion = support::PendingCompletion<decltype(handler)>(
                 std::move(handler))]() mutable { std::move(completion).complete(); };
        std::unique_lock lock(channel->mutex);
        if (channel->changed()) {
          lock.unlock();
          wake();
          return;
        }
        channel->waiter = std::move(wake);
      },
      asio::use_awaitable, std::move(state));
}

// Wakes the waiting receive, outside the mutex.
void wake(support::UniqueFunction<void()> waiter) {
  if (waiter) waiter();
}

}  // namespace

ResponseSender::ResponseSender(std::shared_ptr<ResponseChannelState> state)
    : state_(std::move(state)) {}

ResponseSender::ResponseSender(const ResponseSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

ResponseSender::ResponseSender(ResponseSender&& other) noexcept : state_(std::move(other.state_)) {}

ResponseSender& ResponseSender::operator=(ResponseSender other) noexcept {
  state_.swap(other.state_);
  return *this;
}

ResponseSender::~ResponseSender() { release(); }

void ResponseSender::release() {
  if (!state_) return;
  support::UniqueFunction<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) waiter = std::move(state_->waiter);
  }
  state_.reset();
  wake(std::move(waiter));
}

bool ResponseSender::send(ResponseMessage message) const {
  if (!state_) return false;
  support::UniqueFunction<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving) return false;
    state_->items.push_back(std::move(message));
    waiter = std::move(state_->waiter);
  }
  wake(std::move(waiter));
  return true;
}

ResponseReceiver::ResponseReceiver(std::shared_ptr<ResponseChannelState> state)
    : state_(std::move(state)) {}

ResponseReceiver::ResponseReceiver(ResponseReceiver&& other) noexcept
    : state_(std::move(other.state_)) {}

ResponseReceiver& ResponseReceiver::operator=(ResponseReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResponseReceiver::~ResponseReceiver() { close(); }

asio::awaitable<std::optional<ResponseMessage>> ResponseReceiver::receive() {
  std::shared_ptr<ResponseChannelState> state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    std::optional<ResponseMessage> next;
    bool ended = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        next.emplace(std::move(state->items.front()));
        state->items.pop_front();
      } else {
        ended = state->senders == 0 || !state->receiving;
      }
    }
    if (next || ended) co_return next;
    co_await wait_for_change(state);
  }
}

void ResponseReceiver::close() {
  if (!state_) return;
  std::deque<ResponseMessage> discarded;
  support::UniqueFunction<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
    discarded.swap(state_->items);
    waiter = std::move(state_->waiter);
  }
  // A waiting receive sees the end.
  wake(std::move(waiter));
  // The discarded answers are destroyed here, outside the mutex.
}

std::pair<ResponseSender, ResponseReceiver> make_response_channel() {
  auto state = std::make_shared<ResponseChannelState>();
  return {ResponseSender(state), ResponseReceiver(state)};
}

}  // namespace updater_bootstrap
