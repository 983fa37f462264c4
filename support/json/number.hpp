#pragma once

// A JSON number as either reader holds it, and the range check both apply.

#include <cstdint>
#include <string_view>
#include <variant>

#include "support/json/error.hpp"
#include "support/json/value.hpp"

namespace support::json {

struct Number {
  std::variant<std::uint64_t, std::int64_t, double> value;

  Unexpected unexpected() const;
  // From 0 to max; a float is the wrong type, an integer outside the range
  // the wrong value.
  JResult<std::uint64_t> to_unsigned(std::uint64_t max, std::string_view expected) const;
  Value to_value() const;
};

}  // namespace support::json
