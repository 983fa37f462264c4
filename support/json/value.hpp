#pragma once

// A parsed JSON value. Objects keep their members in order, duplicates
// included, so a reader over a Value sees what a reader over text would.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/json/error.hpp"

namespace support::json {

class Value {
 public:
  struct Null {};
  using Member = std::pair<std::string, Value>;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  // In the order of Kind.
  using Variant =
      std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Variant(std::in_place_type<bool>, b)); }
  static Value unsigned_number(std::uint64_t v) {
    return Value(Variant(std::in_place_type<std::uint64_t>, v));
  }
  static Value signed_number(std::int64_t v) {
    return Value(Variant(std::in_place_type<std::int64_t>, v));
  }
  static Value float_number(double v) { return Value(Variant(std::in_place_type<double>, v)); }
  static Value string(std::string s) {
    return Value(Variant(std::in_place_type<std::string>, std::move(s)));
  }
  static Value array(Array items) { return Value(Variant(std::move(items))); }
  static Value object(Object members) { return Value(Variant(std::move(members))); }

  const Variant& variant() const { return value_; }
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The alternative of `kind()`; anything else is a programming error.
  bool as_bool() const { return std::get<bool>(value_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(value_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(value_); }
  double as_float() const { return std::get<double>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Array& items() const { return std::get<Array>(value_); }
  const Object& members() const { return std::get<Object>(value_); }
  Object& members() { return std::get<Object>(value_); }

  Unexpected unexpected() const;

 private:
  explicit Value(Variant value) : value_(std::move(value)) {}

  Variant value_;
};

}  // namespace support::json
