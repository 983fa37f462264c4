/*
 * Pins how an announced output scale is clamped and how logical extents become physical ones,
 * including inputs at both ends of the 32-bit ranges.
 */
#include "window_toolkit/src/scale.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace window_toolkit {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

// Any scale below 1, including INT32_MIN, becomes 1. Anything above kMaxScaleFactor, up to
// INT32_MAX, becomes the bound.
TEST(Scale, AnAnnouncedScaleIsKeptWithinOneToTheBound) {
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
      {std::numeric_limits<std::int32_t>::min(), 1},
      {-3, 1},
      {0, 1},
      {1, 1},
      {2, 2},
      {kMaxScaleFactor, kMaxScaleFactor},
      {kMaxScaleFactor + 1, kMaxScaleFactor},
      {60, kMaxScaleFactor},
      {kInt32Max, kMaxScaleFactor},
  };
  for (const auto& [announced, used] : cases) {
    EXPECT_EQ(usable_scale(announced), used) << announced;
  }
}

// Sizes that overflowed 32-bit signed arithmetic before.
TEST(Scale, PhysicalExtentsAreComputedWithoutOverflow) {
  struct Case {
    std::int32_t logical;
    std::int32_t scale;
    std::uint32_t physical;
  };
  // 360 times the bound giving 2880 means the bound is 8. INT32_MAX / 8 + 1 = 268435456, and times
  // 8 that is 2^31, one past INT32_MAX, yet it is exact in uint32. Negative extents give 0, and
  // products beyond UINT32_MAX saturate there.
  const std::vector<Case> cases = {
      {360, 1, 360},
      {360, kMaxScaleFactor, 2880},
      {380, kMaxScaleFactor, 3040},
      {0, kMaxScaleFactor, 0},
      {-1, kMaxScaleFactor, 0},
      {kInt32Max / kMaxScaleFactor + 1, kMaxScaleFactor,
       static_cast<std::uint32_t>(kInt32Max / kMaxScaleFactor + 1) * kMaxScaleFactor},
      {kInt32Max, kMaxScaleFactor, kUint32Max},
      {kInt32Max, kInt32Max, kUint32Max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(physical_extent(c.logical, c.scale), c.physical) << c.logical << " x " << c.scale;
  }
}

// The window at scale 60 asked for 2 GB a buffer; at the bound it takes 35 MB.
TEST(Scale, TheWindowAtTheBoundNeedsAModestBuffer) {
  // At the bound: 2880 × 3040 × 4 bytes = 35,020,800, under the 64 MiB limit. Scale 60 unclamped
  // would give 21600 × 22800 × 4, about 1.97e9 bytes.
  const std::uint64_t bytes = std::uint64_t{physical_extent(360, usable_scale(60))} *
                              physical_extent(380, usable_scale(60)) * 4;
  EXPECT_LT(bytes, 64u << 20);
}

}  // namespace
}  // namespace window_toolkit
