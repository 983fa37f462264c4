#pragma once

// The reader's errors: one set of message templates
//   missing field `{}`, duplicate field `{}`, unknown variant `{}`, expected {},
//   invalid length {}, expected {}, invalid type: {}, expected {},
//   invalid value: {}, expected {}
// followed by " at line L column C" where the reader knows it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace support::json {

struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// How the reader describes an offending value: null, boolean `true`,
// integer `5`, floating point `1.5`, string "text", sequence, map.
struct Unexpected {
  struct Null {};
  struct Bool {
    bool value = false;
  };
  struct Unsigned {
    std::uint64_t value = 0;
  };
  struct Signed {
    std::int64_t value = 0;
  };
  struct Float {
    double value = 0;
  };
  struct Str {
    std::string text;
  };
  struct Seq {};
  struct Map {};
  struct UnitVariant {};
  using Variant = std::variant<Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant>;

  Variant value;

  static Unexpected null() { return {Null{}}; }
  static Unexpected boolean_of(bool b) { return {Bool{b}}; }
  static Unexpected unsigned_of(std::uint64_t v) { return {Unsigned{v}}; }
  static Unexpected signed_of(std::int64_t v) { return {Signed{v}}; }
  static Unexpected float_of(double v) { return {Float{v}}; }
  static Unexpected string_of(std::string s) { return {Str{std::move(s)}}; }
  static Unexpected seq() { return {Seq{}}; }
  static Unexpected map() { return {Map{}}; }
  static Unexpected unit_variant() { return {UnitVariant{}}; }

  std::string describe() const;
};

// The shortest text that reads back as the same double, in the reader's
// style: 1.5, 9.0, 1e20, 1.5e-7.
std::string format_float(double value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  static Error custom(std::string message) { return Error(std::move(message)); }
  static Error invalid_type(const Unexpected& found, std::string_view expected);
  static Error invalid_value(const Unexpected& found, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static Error missing_field(std::string_view name);
  static Error duplicate_field(std::string_view name);
  static Error io(IoError error);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  const std::optional<IoError>& io_error() const { return io_; }
  bool has_position() const { return position_.has_value(); }
  Error with_position(Position p) && {
    if (!position_) position_ = p;
    return std::move(*this);
  }

  // "message at line L column C", or the message alone without a position.
  std::string display() const;
  // Error("message", line: L, column: C)
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::optional<Position> position_;
  std::optional<IoError> io_;
};

template <class T>
using JResult = Result<T, Error>;

}  // namespace support::json
