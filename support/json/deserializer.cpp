/*
 * Narrows read_unsigned to fixed widths. Each passes its type's maximum and name, so read_u32's
 * cast gets a value already limited to that maximum.
 */
#include "support/json/deserializer.hpp"

#include <limits>

namespace support::json {

JResult<std::uint32_t> Deserializer::read_u32() {
  auto v = read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

JResult<std::uint64_t> Deserializer::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace support::json
