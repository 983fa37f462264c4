#pragma once

// How much of a file system stays free when the program decides whether a
// write of known size fits.

#include <algorithm>
#include <cstdint>

namespace support::os {

// The space kept free on a file system of `total_bytes`: 1% of it, or
// 64 MiB, whichever is less.
constexpr std::uint64_t free_space_margin(std::uint64_t total_bytes) {
  return std::min<std::uint64_t>(total_bytes / 100, std::uint64_t{64} << 20);
}

}  // namespace support::os
