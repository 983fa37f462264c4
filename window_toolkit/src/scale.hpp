#pragma once

// Scale factors as the back ends use them, and window sizes in physical
// pixels. A display announces its scale; buffers are sized from it, so the
// scale is bounded and sizes are computed in 64 bits.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace window_toolkit {

// The largest scale factor a back end uses; a display announcing more gets
// this one (a window at 360 x 380 logical pixels then needs 35 MB a buffer).
inline constexpr std::int32_t kMaxScaleFactor = 8;

// An announced integer scale brought into 1..kMaxScaleFactor.
constexpr std::int32_t usable_scale(std::int32_t announced) {
  return std::clamp(announced, std::int32_t{1}, kMaxScaleFactor);
}

// logical * scale physical pixels; 0 for a negative extent, the largest
// 32-bit value when the product does not fit.
constexpr std::uint32_t physical_extent(std::int32_t logical, std::int32_t scale) {
  const std::int64_t product = std::int64_t{logical} * std::int64_t{scale};
  if (product <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace window_toolkit
