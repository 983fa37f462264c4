#pragma once

// Jittered exponential backoff, and an asynchronous wait for its delays.

#include <chrono>
#include <functional>
#include <system_error>

#include "support/asio.hpp"

namespace backoff_utils {

// A source of uniform random numbers in [0, 1).
using RandomSource = std::function<double()>;

// 53 random bits scaled by 2^-53, from a generator of its own seeded by
// std::random_device.
RandomSource default_random_source();

struct BackoffSettings {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(250);
  double multiplier = 1.5;
  double randomization_factor = 0.5;
  std::chrono::nanoseconds max_interval = std::chrono::milliseconds(2500);
};

// The arithmetic of one backoff: it has no elapsed-time limit, so every call
// of next_delay gives a delay.
class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffSettings settings = {},
                              RandomSource random = default_random_source());

  std::chrono::nanoseconds current_interval() const { return current_; }

  // For the current interval c and randomization factor f, a delay drawn from
  // [c - f*c, c + f*c] (in double precision on nanoseconds, truncated); then
  // the interval grows by the multiplier, up to the maximum interval.
  std::chrono::nanoseconds next_delay();

 private:
  BackoffSettings settings_;
  RandomSource random_;
  std::chrono::nanoseconds current_;
};

// Waits `delay` times `scale` on a timer of the calling coroutine's executor:
// the coroutine yields and no thread is blocked. Gives the timer's error
// (operation_aborted when the wait is cancelled), or none.
asio::awaitable<std::error_code> async_sleep(std::chrono::nanoseconds delay, double scale = 1.0);

}  // namespace backoff_utils
