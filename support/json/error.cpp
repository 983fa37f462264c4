#include "support/json/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/debug_text.hpp"
#include "support/overloaded.hpp"

namespace support::json {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // to_chars in scientific form without a precision gives the shortest digits that read back as
  // the same double; the rest only places the decimal point and the exponent.
  auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp10 = std::atoi(sci.c_str() + e_pos + 1);
  const int length = static_cast<int>(digits.size());
  // E.g. 1.5 comes out as "1.5e+00": digits "15", kk 1, giving "1.5". 1.5e-7 gives kk -6 and falls
  // through to the exponent form "1.5e-7".
  const int kk = exp10 + 1;  // position of the decimal point
  std::string out;
  // Whole numbers with the point at most 16 places in get trailing zeros and ".0", so 9 becomes
  // "9.0". 1e20 has kk 21 and becomes "1e20".
  if (length <= kk && kk <= 16) {
    out = digits + std::string(kk - length, '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out = digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    out = "0." + std::string(-kk, '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string Unexpected::describe() const {
  return std::visit(
      Overloaded{
          [](const Null&) -> std::string { return "null"; },
          [](const Bool& b) -> std::string {
            return fmt::format("boolean `{}`", b.value ? "true" : "false");
          },
          [](const Unsigned& n) -> std::string { return fmt::format("integer `{}`", n.value); },
          [](const Signed& n) -> std::string { return fmt::format("integer `{}`", n.value); },
          [](const Float& n) -> std::string {
            return fmt::format("floating point `{}`", format_float(n.value));
          },
          [](const Str& s) -> std::string { return "string " + debug_str(s.text); },
          [](const Seq&) -> std::string { return "sequence"; },
          [](const Map&) -> std::string { return "map"; },
          [](const UnitVariant&) -> std::string { return "unit variant"; },
      },
      value);
}

std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error Error::invalid_type(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}
Error Error::invalid_value(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}
Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return Error(fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(expected)));
}
Error Error::missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}
Error Error::duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}
Error Error::io(IoError error) {
  Error out(error.display(), Position{0, 0});
  out.io_ = std::move(error);
  return out;
}

std::string Error::display() const {
  if (!position_ || position_->line == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string Error::debug() const {
  const Position p = position_.value_or(Position{});
  return fmt::format("Error({}, line: {}, column: {})", debug_str(message_), p.line, p.column);
}

}  // namespace support::json
