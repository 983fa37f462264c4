/*
 * Tests ExponentialBackoff in three ways: with fixed random values against precomputed windows,
 * with custom settings and a queue of draws, and by checking the default source's range and mean.
 * A last test checks that async_sleep yields to other coroutines on a single-threaded io_context.
 */
#include "backoff-utils/src/async_backoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>

#include "support/asio.hpp"

namespace backoff_utils {
namespace {

using std::chrono::nanoseconds;

// low and high are the interval minus and plus half of it, matching the default randomization
// factor of 0.5.
struct Window {
  nanoseconds interval;  // the current interval before the draw
  nanoseconds low;
  nanoseconds high;
};

// Intervals 250 ms, 375 ms, 562.5 ms, 843.75 ms, 1265.625 ms, 1898.4375 ms,
// then 2.5 s for good; each wait lies within half an interval of it.
const Window kWindows[] = {
    {nanoseconds(250'000'000), nanoseconds(125'000'000), nanoseconds(375'000'000)},
    {nanoseconds(375'000'000), nanoseconds(187'500'000), nanoseconds(562'500'000)},
    {nanoseconds(562'500'000), nanoseconds(281'250'000), nanoseconds(843'750'000)},
    {nanoseconds(843'750'000), nanoseconds(421'875'000), nanoseconds(1'265'625'000)},
    {nanoseconds(1'265'625'000), nanoseconds(632'812'500), nanoseconds(1'898'437'500)},
    {nanoseconds(1'898'437'500), nanoseconds(949'218'750), nanoseconds(2'847'656'250)},
    {nanoseconds(2'500'000'000), nanoseconds(1'250'000'000), nanoseconds(3'750'000'000)},
    {nanoseconds(2'500'000'000), nanoseconds(1'250'000'000), nanoseconds(3'750'000'000)},
    {nanoseconds(2'500'000'000), nanoseconds(1'250'000'000), nanoseconds(3'750'000'000)},
};

// A backoff whose random numbers are all `r`.
ExponentialBackoff fixed_backoff(double r) {
  // The lambda has no state, so every draw returns the same r.
  return ExponentialBackoff({}, [r] { return r; });
}

TEST(ExponentialBackoff, EveryDrawLiesInItsWindow) {
  // This is the largest value the random source may return.
  const double largest_below_one = std::nextafter(1.0, 0.0);
  auto lowest = fixed_backoff(0.0);
  auto middle = fixed_backoff(0.5);
  auto highest = fixed_backoff(largest_below_one);
  for (std::size_t attempt = 0; attempt < std::size(kWindows); ++attempt) {
    SCOPED_TRACE(attempt);
    const Window& window = kWindows[attempt];
    EXPECT_EQ(lowest.current_interval(), window.interval);
    // With r = 0 the delay is exactly low.
    EXPECT_EQ(lowest.next_delay(), window.low);
    // With r = 0.5 the delay is low + (high - low + 1) / 2 = interval + 0.5, truncated to
    // interval. The three backoffs grow identically because growth does not depend on r.
    EXPECT_EQ(middle.next_delay(), window.interval);
    // The draw spans high - low + 1 nanoseconds, so a number just below 1 may
    // land one nanosecond above the window's upper end.
    const nanoseconds top = highest.next_delay();
    EXPECT_GE(top, window.high);
    EXPECT_LE(top, window.high + nanoseconds(1));
  }
}

TEST(ExponentialBackoff, UsesItsSettings) {
  // There is one draw per next_delay call, three in all.
  std::deque<double> draws{0.0, 0.25, 0.0};
  ExponentialBackoff backoff({nanoseconds(1000), 2.0, 0.1, nanoseconds(3000)}, [&draws] {
    const double r = draws.front();
    draws.pop_front();
    return r;
  });
  // Here c = 1000 and f = 0.1, and r = 0 picks 900. Since 1000 < 3000 / 2, the interval then
  // doubles to 2000.
  EXPECT_EQ(backoff.next_delay(), nanoseconds(900));  // [900, 1100]
  EXPECT_EQ(backoff.current_interval(), nanoseconds(2000));
  EXPECT_EQ(backoff.next_delay(), nanoseconds(1900));  // 1800 + 0.25 * 401
  // 2000 >= 3000 / 2: the interval stops at the maximum.
  EXPECT_EQ(backoff.current_interval(), nanoseconds(3000));
  // From c = 3000 the window starts at 2700 and r = 0 picks it. Since 3000 >= 1500, the interval
  // stays at 3000.
  EXPECT_EQ(backoff.next_delay(), nanoseconds(2700));
}

TEST(ExponentialBackoff, DefaultSourceIsUniformInUnitInterval) {
  const RandomSource random = default_random_source();
  double sum = 0;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    const double r = random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    sum += r;
  }
  // The mean of 10,000 uniform draws has a standard deviation near 0.0029, so 0.05 leaves a wide
  // margin.
  EXPECT_NEAR(sum / kDraws, 0.5, 0.05);
}

asio::awaitable<void> sleep_then_record(nanoseconds delay, std::optional<std::error_code>& out) {
  // A scale of 0.001 turns the 250 ms delay into 250 µs.
  out = co_await async_sleep(delay, 0.001);
}

asio::awaitable<void> note_ran(bool& ran) {
  ran = true;
  co_return;
}

TEST(AsyncSleep, YieldsToOtherWorkOnTheSameThread) {
  asio::io_context context;
  std::optional<std::error_code> slept;
  bool other_ran_first = false;
  bool other_ran = false;
  // The completion handler runs once the sleep ends and records whether the other coroutine had
  // already run by then.
  asio::co_spawn(context, sleep_then_record(nanoseconds(250'000'000), slept),
                 [&](auto) { other_ran_first = other_ran; });
  // This coroutine is spawned second but runs while the first waits on its timer, since both share
  // the one thread of run.
  asio::co_spawn(context, note_ran(other_ran), asio::detached);
  context.run();
  ASSERT_TRUE(slept.has_value());
  // The wait was not cancelled, so no error is expected.
  EXPECT_FALSE(*slept);
  EXPECT_TRUE(other_ran_first);
}

}  // namespace
}  // namespace backoff_utils
