/*
 * Computes jittered exponential backoff delays and waits them out on an asio timer. next_delay
 * draws a delay around the current interval with the injected random source, then grows the
 * interval by the multiplier until it reaches max_interval. async_sleep suspends the calling
 * coroutine for a scaled delay. Both turn doubles into nanosecond counts through
 * truncate_to_nanoseconds, which clamps them into range.
 */
#include "backoff-utils/src/async_backoff.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <random>
#include <utility>

namespace backoff_utils {

namespace {

// Truncates to whole nanoseconds; negative values give 0 and values beyond
// the range of the count saturate.
std::chrono::nanoseconds truncate_to_nanoseconds(double value) {
  // Casting a double at or beyond 2^63 to int64 is undefined, so larger values are clamped to this
  // bound first.
  constexpr double kMax = 9.2e18;  // just below 2^63
  // Written as !(value > 0) so that NaN also gives 0.
  if (!(value > 0)) return std::chrono::nanoseconds(0);
  if (value >= kMax) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMax));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value));
}

}  // namespace

RandomSource default_random_source() {
  std::random_device device;
  // Two device draws are joined into a 64-bit seed, the first in the high half.
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) | device());
  // The top 53 bits times 2^-53 give a value in [0, 1), the largest being 1 - 2^-53. The lambda is
  // mutable because it advances its own copy of the generator.
  return [generator]() mutable { return static_cast<double>(generator() >> 11) * 0x1p-53; };
}

ExponentialBackoff::ExponentialBackoff(BackoffSettings settings, RandomSource random)
    : settings_(settings), random_(std::move(random)), current_(settings.initial_interval) {}

std::chrono::nanoseconds ExponentialBackoff::next_delay() {
  const double c = static_cast<double>(current_.count());
  const double d = settings_.randomization_factor * c;
  const double low = c - d;
  const double high = c + d;
  const double r = random_();
  // Example with defaults: c = 250,000,000 and d = 125,000,000; r = 0.5 gives 125,000,000 + 0.5 *
  // 250,000,001 = 250,000,000.5, truncated to 250,000,000.
  const auto delay = truncate_to_nanoseconds(low + r * (high - low + 1));

  const double max = static_cast<double>(settings_.max_interval.count());
  // Comparing against max / multiplier avoids forming a product above max. The returned delay
  // still uses the interval from before this growth.
  if (c >= max / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = truncate_to_nanoseconds(c * settings_.multiplier);
  }
  return delay;
}

asio::awaitable<std::error_code> async_sleep(std::chrono::nanoseconds delay, double scale) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(truncate_to_nanoseconds(static_cast<double>(delay.count()) * scale));
  std::error_code error;
  // redirect_error makes cancellation come back as an error code rather than an exception.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

}  // namespace backoff_utils
