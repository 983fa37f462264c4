/*
 * Implements a first-come, first-served counting semaphore whose free count, waiter queue and
 * closed flag live in one SemaphoreState behind a single mutex. An acquire first tries the count
 * directly and otherwise queues a callback. A returned permit either raises the count or goes
 * straight to the oldest queued callback, so the count grows only while nobody waits. Permits hold
 * a shared pointer to the state, which keeps it alive after every handle is gone. Callbacks run
 * only after the lock is released, so they may re-enter the semaphore without blocking on the
 * non-recursive mutex.
 */
#include "support/fifo_semaphore.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace support {

namespace {

// The failed result given to waiters that are refused because the semaphore is closed.
FifoSemaphore::AcquireResult refused() {
  return FifoSemaphore::AcquireResult(tl::unexpect, SemaphoreClosed{});
}

}  // namespace

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Waiter = UniqueFunction<void(FifoSemaphore::AcquireResult)>;

  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  // shared_from_this needs the state to be owned by a shared_ptr, which the make_shared in the
  // FifoSemaphore constructor provides.
  SemaphorePermit grant() { return SemaphorePermit(shared_from_this()); }

  // A permit comes back: it goes straight to the longest waiter, if any.
  void give_back() {
    Waiter next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        ++available;
        return;
      }
      // The permit passes directly to the waiter without touching available, so no newcomer can
      // take it in between.
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    next(grant());
  }

  std::mutex mutex;
  std::size_t available;
  std::deque<Waiter> waiters;
  bool closed = false;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state)
    : state_(std::move(state)) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Moving state_ out leaves it empty, so a later release or the destructor does nothing.
  if (auto state = std::move(state_)) state->give_back();
}

FifoSemaphore::FifoSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

asio::awaitable<FifoSemaphore::AcquireResult> FifoSemaphore::acquire() const {
  return acquire_from(*this);
}

// Takes the handle by value: the coroutine starts only when awaited.
asio::awaitable<FifoSemaphore::AcquireResult> FifoSemaphore::acquire_from(FifoSemaphore self) {
  if (auto permit = self.try_acquire()) co_return std::move(*permit);
  co_return co_await self.async_acquire(asio::use_awaitable);
}

void FifoSemaphore::enqueue(const std::shared_ptr<detail::SemaphoreState>& state, Waiter waiter) {
  std::unique_lock lock(state->mutex);
  if (state->closed) {
    lock.unlock();
    waiter(refused());
    return;
  }
  // Even with a free permit, a newcomer queues behind earlier waiters.
  if (state->waiters.empty() && state->available > 0) {
    --state->available;
    lock.unlock();
    waiter(state->grant());
    return;
  }
  state->waiters.push_back(std::move(waiter));
}

std::optional<SemaphorePermit> FifoSemaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return state_->grant();
}

void FifoSemaphore::close() const {
  std::deque<detail::SemaphoreState::Waiter> waiting;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Swapping under the lock and refusing outside it keeps callbacks from running under the
    // mutex.
    waiting.swap(state_->waiters);
  }
  for (auto& waiter : waiting) waiter(refused());
}

bool FifoSemaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t FifoSemaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace support
