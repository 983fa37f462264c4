/*
 * Runs jobs on threads that are started on demand, up to max_threads, and that end after
 * keep_alive without work. submit hands a job to a sleeping thread through the idle_ and wakeups_
 * counts, or else spawns a thread. work drains the queue and releases the lock around each job. A
 * thread that leaves cannot join itself, so it parks its handle in last_exited_, where the next
 * thread to leave or shutdown joins it.
 */
#include "support/blocking_pool.hpp"

#include <system_error>
#include <vector>

#include "support/thread_name.hpp"

namespace support {

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (shut_down_) {
    lock.unlock();
    return false;  // the job is destroyed here, outside the lock
  }
  queue_.push_back(std::move(job));
  // Moving one count from idle_ to wakeups_ claims one sleeping thread, so a second submit cannot
  // count on the same thread.
  if (idle_ > 0) {
    --idle_;
    ++wakeups_;
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  if (threads_.size() < options_.max_threads) {
    try {
      spawn_thread();
    } catch (const std::system_error&) {
      // With no thread alive nothing would ever run the job, so it is taken back and refused. It
      // is destroyed only after the unlock.
      if (threads_.empty()) {
        Job refused = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        return false;
      }
      // A running thread will take the job when it is free.
    }
  }
  return true;
}

// This runs with mutex_ held, so the new thread blocks in work until submit unlocks. By then its
// handle is in threads_ for the later extract.
void BlockingPool::spawn_thread() {
  std::thread thread([this] { work(); });
  const auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void BlockingPool::work() {
  set_current_thread_name(options_.thread_name);
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      // The job's captures are destroyed before relocking, so their destructors never run under
      // mutex_.
      job = nullptr;
      lock.lock();
    }
    if (shut_down_) return;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, options_.keep_alive, [this] { return wakeups_ > 0 || shut_down_; });
    // wait_for returns the predicate's value, so a wake-up claimed just as the wait times out is
    // still taken here.
    if (woken && wakeups_ > 0) {
      --wakeups_;
      continue;
    }
    --idle_;
    if (shut_down_) return;
    if (!queue_.empty()) continue;
    // Idle too long: leave. The handle of the thread that left before is
    // joined here; ours waits for the next one to leave or for shutdown.
    auto self = threads_.extract(std::this_thread::get_id());
    std::optional<std::thread> previous = std::exchange(last_exited_, std::move(self.mapped()));
    lock.unlock();
    if (previous) previous->join();
    return;
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(queue_);
    for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
    if (last_exited_) threads.push_back(std::move(*last_exited_));
    last_exited_.reset();
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace support
