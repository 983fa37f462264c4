/*
 * Converts a parsed number, held as unsigned, signed or double, into an unsigned result, into a
 * Value, or into the Unexpected that error messages describe.
 */
#include "support/json/number.hpp"

#include "support/overloaded.hpp"

namespace support::json {

Unexpected Number::unexpected() const {
  return std::visit(Overloaded{
                        [](std::uint64_t n) { return Unexpected::unsigned_of(n); },
                        [](std::int64_t n) { return Unexpected::signed_of(n); },
                        [](double n) { return Unexpected::float_of(n); },
                    },
                    value);
}

JResult<std::uint64_t> Number::to_unsigned(std::uint64_t max, std::string_view expected) const {
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u > max) return fail(Error::invalid_value(unexpected(), expected));
    return *u;
  }
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // A negative or too large integer is a wrong value: -3 against u32 gives "invalid value:
    // integer `-3`, expected u32".
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) {
      return fail(Error::invalid_value(unexpected(), expected));
    }
    return static_cast<std::uint64_t>(*i);
  }
  // Any double, even 2.0, is the wrong type: "invalid type: floating point `2.0`, expected u32".
  return fail(Error::invalid_type(unexpected(), expected));
}

Value Number::to_value() const {
  return std::visit(Overloaded{
                        [](std::uint64_t n) { return Value::unsigned_number(n); },
                        [](std::int64_t n) { return Value::signed_number(n); },
                        [](double n) { return Value::float_number(n); },
                    },
                    value);
}

}  // namespace support::json
