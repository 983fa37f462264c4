#pragma once

// The JSON reader and writer that every record of the system uses.
//
// Records are read through the `Deserializer` interface, which has two
// implementations: one over JSON text (with line and column positions) and
// one over an already parsed `Value` (used for members that were set aside
// and read later). Messages follow one set of templates:
//   missing field `{}`, duplicate field `{}`, unknown variant `{}`, expected {},
//   invalid length {}, expected {}, invalid type: {}, expected {},
//   invalid value: {}, expected {}
// and are followed by " at line L column C" where the reader knows it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;

  static Unexpected null() { return {}; }
  static Unexpected boolean_of(bool b) { return {Kind::Bool, b, 0, 0, 0, {}}; }
  static Unexpected unsigned_of(std::uint64_t v) { return {Kind::Unsigned, false, v, 0, 0, {}}; }
  static Unexpected signed_of(std::int64_t v) { return {Kind::Signed, false, 0, v, 0, {}}; }
  static Unexpected float_of(double v) { return {Kind::Float, false, 0, 0, v, {}}; }
  static Unexpected string_of(std::string s) { return {Kind::Str, false, 0, 0, 0, std::move(s)}; }
  static Unexpected seq() { return {Kind::Seq, false, 0, 0, 0, {}}; }
  static Unexpected map() { return {Kind::Map, false, 0, 0, 0, {}}; }
  static Unexpected unit_variant() { return {Kind::UnitVariant, false, 0, 0, 0, {}}; }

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

// A parsed JSON value. Objects keep their members in order, duplicates
// included, so a reader over a Value sees what a reader over text would.
class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_number(std::uint64_t v);
  static Value signed_number(std::int64_t v);
  static Value float_number(double v);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_signed() const { return signed_; }
  double as_float() const { return float_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  Unexpected unexpected() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct FieldSpec {
  std::string_view name;
  bool optional = false;  // may be missing; then absent
};

struct RecordSpec {
  std::string_view name;  // the type name in messages: "struct {name}"
  std::span<const FieldSpec> fields;
  bool array_form = true;  // may also be given as an array of the values
};

struct VariantSpec {
  std::string_view name;
  bool has_payload = false;
};

struct EnumSpec {
  std::string_view name;
  std::span<const VariantSpec> variants;
};

class Deserializer;
using FieldFn = std::function<JResult<void>(std::size_t field, Deserializer& value)>;
using MemberFn = std::function<JResult<void>(std::string key, Deserializer& value)>;
using ElementFn = std::function<JResult<void>(Deserializer& element)>;
using EndFn = std::function<JResult<void>()>;
using PayloadFn = std::function<JResult<void>(std::size_t variant, Deserializer& payload)>;

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  // An unsigned integer from 0 to max; `expected` names the type ("u32").
  virtual JResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) = 0;
  virtual JResult<bool> read_bool() = 0;
  // A string; anything else is "invalid type: {}, expected {}" with
  // `expected` as the expectation text.
  virtual JResult<std::string> read_string_expecting(std::string_view expected) = 0;
  JResult<std::string> read_string() { return read_string_expecting("a string"); }
  // Consumes a null and answers true; answers false, consuming nothing, for
  // any other value.
  virtual JResult<bool> read_null() = 0;
  virtual JResult<void> read_unit() = 0;
  virtual JResult<void> read_seq(const ElementFn& element) = 0;
  virtual JResult<void> read_map(const MemberFn& member) = 0;
  // A record in object form (members in any order, unknown members passed
  // to `unknown` or skipped, duplicates refused, missing fields checked at
  // the end in declaration order) or, when allowed, in array form.
  // `at_end` runs after the missing-field check; its errors are reported
  // at the end of the object.
  virtual JResult<void> read_record(const RecordSpec& spec, const FieldFn& field,
                                    const MemberFn* unknown = nullptr,
                                    const EndFn* at_end = nullptr) = 0;
  // An array of exactly `count` values; `name` is the expectation text
  // ("tuple struct HostVersionTriple").
  virtual JResult<void> read_tuple(std::string_view name, std::size_t count,
                                   const ElementFn& element) = 0;
  // An externally tagged enumeration: a string naming a variant without
  // payload, or an object with one member naming the variant and holding its
  // payload. Returns the variant's index.
  virtual JResult<std::size_t> read_enum(const EnumSpec& spec, const PayloadFn& payload) = 0;
  virtual JResult<void> skip() = 0;
  virtual JResult<Value> read_value() = 0;
  // Gives an error made by a caller the reader's current position.
  virtual Error fix(Error error) = 0;

  JResult<std::uint32_t> read_u32();
  JResult<std::uint64_t> read_u64();
  template <class T, class F>
  JResult<std::optional<T>> read_optional(F&& read) {
    auto is_null = read_null();
    if (!is_null) return fail(std::move(is_null.error()));
    if (*is_null) return std::optional<T>();
    auto value = read(*this);
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};

// Reads one value from JSON text. `read` is given the deserializer; after it
// only JSON white space may follow ("trailing characters" otherwise).
JResult<void> read_text(std::string_view text,
                        const std::function<JResult<void>(Deserializer&)>& read);

template <class T>
JResult<T> from_text(std::string_view text, const std::function<JResult<T>(Deserializer&)>& read) {
  std::optional<T> out;
  auto done = read_text(text, [&](Deserializer& de) -> JResult<void> {
    auto value = read(de);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return std::move(*out);
}

// Parses a whole JSON text into a Value.
JResult<Value> parse(std::string_view text);

// A deserializer over a Value: errors carry no position.
std::unique_ptr<Deserializer> value_deserializer(const Value& value);

// Compact JSON writer: no white space, members in the order written, the
// standard escapes (\" \\ \b \f \n \r \t, other controls as \u00xx).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& unsigned_number(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Inserts already formed JSON as the next value.
  Writer& raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

void write_escaped_string(std::string& out, std::string_view text);

}  // namespace support::json
