/*
 * Provides the JSON layer: float and error message formatting, the Value tree, two Deserializer
 * back ends and a compact Writer. TextDeserializer walks a string_view with a byte index and a
 * nesting depth capped by kMaxDepth, and it recounts lines from the start to place errors.
 * ValueDeserializer walks an already built Value tree and attaches no positions. Callers drive
 * both through callbacks (element, member, field, payload) that receive a deserializer for the
 * nested value. In the text variant that is the same object, so its index has moved past each
 * nested value before the container's end is checked. read_text and parse wrap the text variant
 * and then allow only whitespace after the value. Writer places commas using a stack of
 * first-value flags.
 */
#include "support/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/debug_text.hpp"

namespace support::json {

// ---------------------------------------------------------------------------
// Messages

std::string format_float(double value) {
  // Special values get fixed spellings before the digit logic, which needs a finite scientific
  // form.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero keeps its sign: negative zero gives "-0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // With no precision, scientific to_chars gives the shortest digits that round-trip. For example,
  // 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, res.ptr);
  std::string sign;
  // The sign is removed so that positions count digits only; it is added back at the end.
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  // Continuing the example: digits becomes "12345", exp10 is 3, length is 5 and kk is 4.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // atoi starts just past the 'e' and accepts the explicit sign, so "+03" gives 3.
  const int exp10 = std::atoi(sci.c_str() + e_pos + 1);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  std::string out;
  // Whole numbers up to 16 integer digits are padded with zeros: 100.0 has digits "1" and kk 3,
  // which gives "100.0".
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

// Produces the "found" part of invalid-type and invalid-value messages; strings appear quoted by
// debug_str.
std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::Unsigned:
      return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed:
      return fmt::format("integer `{}`", signed_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(float_value));
    case Kind::Str:
      return "string " + debug_str(text);
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::UnitVariant:
      return "unit variant";
  }
  // Reached only for a kind outside the enumerators.
  return "value";
}

// Builds the expected list for unknown-variant messages: {"a","b","c"} gives "one of `a`, `b`,
// `c`", and two names are joined with "or".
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

// These factories build messages without a position; the text deserializer adds one later through
// fix.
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
  // The debug form always shows a line and column, using a default Position when none is set.
  const Position p = position_.value_or(Position{});
  return fmt::format("Error({}, line: {}, column: {})", debug_str(message_), p.line, p.column);
}

// ---------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  // Each factory sets the kind and only the field that matches it; the other fields keep their
  // defaults.
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
Value Value::unsigned_number(std::uint64_t n) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.unsigned_ = n;
  return v;
}
Value Value::signed_number(std::int64_t n) {
  Value v;
  v.kind_ = Kind::Signed;
  v.signed_ = n;
  return v;
}
Value Value::float_number(double n) {
  Value v;
  v.kind_ = Kind::Float;
  v.float_ = n;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// Uses the same wording as the text parser's error messages: arrays are reported as "sequence" and
// objects as "map".
Unexpected Value::unexpected() const {
  switch (kind_) {
    case Kind::Null:
      return Unexpected::null();
    case Kind::Bool:
      return Unexpected::boolean_of(bool_);
    case Kind::Unsigned:
      return Unexpected::unsigned_of(unsigned_);
    case Kind::Signed:
      return Unexpected::signed_of(signed_);
    case Kind::Float:
      return Unexpected::float_of(float_);
    case Kind::String:
      return Unexpected::string_of(string_);
    case Kind::Array:
      return Unexpected::seq();
    case Kind::Object:
      return Unexpected::map();
  }
  // Reached only for a kind outside the enumerators.
  return Unexpected::null();
}

// read_unsigned has already rejected anything above the u32 maximum, so the cast cannot truncate;
// 4294967296 fails as an invalid value.
JResult<std::uint32_t> Deserializer::read_u32() {
  auto v = read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

// With the full u64 range as the maximum, only negative numbers and floats can fail.
JResult<std::uint64_t> Deserializer::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

namespace {

std::string struct_expectation(const RecordSpec& spec) {
  return fmt::format("struct {}", spec.name);
}

// For example, "struct P with 1 element" or "struct P with 3 elements".
std::string length_expectation(const RecordSpec& spec) {
  return fmt::format("struct {} with {} element{}", spec.name, spec.fields.size(),
                     spec.fields.size() == 1 ? "" : "s");
}

// Used when an array holds more items than expected: a count of 2 gives "2 elements in sequence".
std::string in_seq_expectation(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

// The views point into spec, so the result must not outlive it.
std::vector<std::string_view> variant_names(const EnumSpec& spec) {
  std::vector<std::string_view> out;
  for (const auto& v : spec.variants) out.push_back(v.name);
  return out;
}

// Range check shared by both deserializers.
struct Number {
  // Only the member that matches kind is meaningful; the others stay zero.
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const {
    switch (kind) {
      case Kind::Unsigned:
        return Unexpected::unsigned_of(u);
      case Kind::Signed:
        return Unexpected::signed_of(i);
      case Kind::Float:
        return Unexpected::float_of(f);
    }
    return Unexpected::null();
  }

  // Applies one range rule for both deserializers. An unsigned above max and a negative signed
  // value are invalid values; any float is an invalid type, even 1.0. For example, -1 read as u32
  // gives "invalid value: integer `-1`, expected u32".
  JResult<std::uint64_t> to_unsigned(std::uint64_t max, std::string_view expected) const {
    switch (kind) {
      case Kind::Unsigned:
        if (u > max) return fail(Error::invalid_value(unexpected(), expected));
        return u;
      case Kind::Signed:
        // The sign is tested first, so the cast never sees a negative number.
        if (i < 0 || static_cast<std::uint64_t>(i) > max) {
          return fail(Error::invalid_value(unexpected(), expected));
        }
        return static_cast<std::uint64_t>(i);
      case Kind::Float:
        return fail(Error::invalid_type(unexpected(), expected));
    }
    return 0;
  }

  Value to_value() const {
    switch (kind) {
      case Kind::Unsigned:
        return Value::unsigned_number(u);
      case Kind::Signed:
        return Value::signed_number(i);
      case Kind::Float:
        return Value::float_number(f);
    }
    return Value();
  }
};

// enter fails when the count reaches this value, so at most 127 containers can be open at once.
constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------------------
// The deserializer over JSON text.

class TextDeserializer final : public Deserializer {
 public:
  // Only a view is stored: the text must outlive the deserializer.
  explicit TextDeserializer(std::string_view text) : text_(text) {}

  // Called after the top-level value. Anything but whitespace left over is reported at the first
  // extra byte.
  JResult<void> end() {
    skip_ws();
    if (index_ < text_.size()) return fail(peek_error("trailing characters"));
    return {};
  }

  JResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override {
    auto number = read_number_or_invalid(expected);
    if (!number) return fail(std::move(number.error()));
    auto value = number->to_unsigned(max, expected);
    // to_unsigned errors carry no position; fix places them just past the number.
    if (!value) return fail(fix(std::move(value.error())));
    return *value;
  }

  // After the first letter is consumed, parse_ident checks the rest, so "tru" at the end of the
  // text fails with an EOF error.
  JResult<bool> read_bool() override {
    skip_ws();
    const int c = peek();
    if (c == 't') {
      ++index_;
      if (auto r = parse_ident("rue"); !r) return fail(std::move(r.error()));
      return true;
    }
    if (c == 'f') {
      ++index_;
      if (auto r = parse_ident("alse"); !r) return fail(std::move(r.error()));
      return false;
    }
    return fail(peek_invalid_type("a boolean"));
  }

  // A non-string value is consumed when it is a scalar, so the error can quote it.
  JResult<std::string> read_string_expecting(std::string_view expected) override {
    skip_ws();
    if (peek() != '"') return fail(peek_invalid_type(expected));
    ++index_;
    return parse_str();
  }

  // When no null is ahead, nothing is consumed, so the caller can go on to read the real value. A
  // partial "nul" is an error, not false.
  JResult<bool> read_null() override {
    skip_ws();
    if (peek() != 'n') return false;
    ++index_;
    if (auto r = parse_ident("ull"); !r) return fail(std::move(r.error()));
    return true;
  }

  JResult<void> read_unit() override {
    skip_ws();
    if (peek() == 'n') {
      ++index_;
      if (auto r = parse_ident("ull"); !r) return fail(std::move(r.error()));
      return {};
    }
    return fail(peek_invalid_type("unit"));
  }

  // Each container method follows the same order: enter before consuming the bracket, drop depth_
  // once on every path that passed enter, then let finish_seq look for the close.
  JResult<void> read_seq(const ElementFn& element) override {
    skip_ws();
    if (peek() != '[') return fail(peek_invalid_type("a sequence"));
    if (auto r = enter(); !r) return r;
    ++index_;
    bool first = true;
    JResult<void> ret;
    for (;;) {
      auto more = next_element(first);
      if (!more) {
        ret = fail(std::move(more.error()));
        break;
      }
      if (!*more) break;
      // The callback must read exactly one value from *this. If it reads none, the next
      // next_element sees the value instead of a comma and fails with "expected `,` or `]`".
      if (auto r = element(*this); !r) {
        ret = std::move(r);
        break;
      }
    }
    --depth_;
    return finish_seq(std::move(ret));
  }

  JResult<void> read_map(const MemberFn& member) override {
    skip_ws();
    if (peek() != '{') return fail(peek_invalid_type("a map"));
    if (auto r = enter(); !r) return r;
    ++index_;
    bool first = true;
    JResult<void> ret;
    for (;;) {
      auto key = next_key(first);
      if (!key) {
        ret = fail(std::move(key.error()));
        break;
      }
      if (!*key) break;
      if (auto r = object_colon(); !r) {
        ret = std::move(r);
        break;
      }
      // The key is passed by value; the callback reads the member's value from *this.
      if (auto r = member(std::move(**key), *this); !r) {
        ret = std::move(r);
        break;
      }
    }
    --depth_;
    return finish_map(std::move(ret));
  }

  // An object is matched by field name. An array is accepted only with array_form and is matched
  // by position. For a two-field P, "[1]" fails as "invalid length 1, expected struct P with 2
  // elements", and "[1,2,3]" fails in end_seq with "trailing characters".
  JResult<void> read_record(const RecordSpec& spec, const FieldFn& field, const MemberFn* unknown,
                            const EndFn* at_end) override {
    skip_ws();
    const int c = peek();
    if (c == '{') {
      if (auto r = enter(); !r) return r;
      ++index_;
      auto ret = record_members(spec, field, unknown, at_end);
      --depth_;
      return finish_map(std::move(ret));
    }
    if (c == '[' && spec.array_form) {
      if (auto r = enter(); !r) return r;
      ++index_;
      bool first = true;
      JResult<void> ret;
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        auto more = next_element(first);
        if (!more) {
          ret = fail(std::move(more.error()));
          break;
        }
        if (!*more) {
          // i counts the elements already read, which is the length reported.
          ret = fail(Error::invalid_length(i, length_expectation(spec)));
          break;
        }
        if (auto r = field(i, *this); !r) {
          ret = std::move(r);
          break;
        }
      }
      --depth_;
      return finish_seq(std::move(ret));
    }
    return fail(peek_invalid_type(struct_expectation(spec)));
  }

  JResult<void> read_tuple(std::string_view name, std::size_t count,
                           const ElementFn& element) override {
    skip_ws();
    if (peek() != '[') return fail(peek_invalid_type(name));
    if (auto r = enter(); !r) return r;
    ++index_;
    bool first = true;
    JResult<void> ret;
    for (std::size_t i = 0; i < count; ++i) {
      auto more = next_element(first);
      if (!more) {
        ret = fail(std::move(more.error()));
        break;
      }
      if (!*more) {
        // For example, name "tuple" with count 2 and text "[1]" gives "invalid length 1, expected
        // tuple with 2 elements".
        ret = fail(Error::invalid_length(
            i, fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s")));
        break;
      }
      if (auto r = element(*this); !r) {
        ret = std::move(r);
        break;
      }
    }
    --depth_;
    return finish_seq(std::move(ret));
  }

  // A string names a unit variant. A one-member object maps a variant name to its payload, or to
  // null for a unit variant.
  JResult<std::size_t> read_enum(const EnumSpec& spec, const PayloadFn& payload) override {
    skip_ws();
    const int c = peek();
    if (c == '"') {
      auto variant = variant_identifier(spec);
      if (!variant) return variant;
      if (spec.variants[*variant].has_payload) {
        // Left without a position: the enclosing value gives it one.
        return fail(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
      }
      return *variant;
    }
    if (c == '{') {
      if (auto r = enter(); !r) return fail(std::move(r.error()));
      ++index_;
      auto variant = variant_identifier(spec);
      if (!variant) {
        --depth_;
        return variant;
      }
      if (auto r = object_colon(); !r) {
        --depth_;
        return fail(std::move(r.error()));
      }
      // The payload callback reads the member's value from *this; a unit variant must have null
      // there.
      JResult<void> inner =
          spec.variants[*variant].has_payload ? payload(*variant, *this) : read_unit();
      // depth_ is restored before the closing brace is checked. The brace is checked directly
      // rather than through finish_map, so a second member such as {"A":null,"B":null} fails with
      // "expected value".
      --depth_;
      if (!inner) return fail(std::move(inner.error()));
      skip_ws();
      const int close = peek();
      if (close == '}') {
        ++index_;
        return *variant;
      }
      if (close < 0) return fail(error("EOF while parsing an object"));
      return fail(error("expected value"));
    }
    if (c < 0) return fail(peek_error("EOF while parsing a value"));
    return fail(peek_error("expected value"));
  }

  // parse_any(false) checks the whole value but keeps no strings, members or items.
  JResult<void> skip() override {
    auto v = parse_any(false);
    if (!v) return fail(std::move(v.error()));
    return {};
  }

  JResult<Value> read_value() override { return parse_any(true); }

  // The position is the current index, which is just past whatever was last consumed.
  Error fix(Error e) override { return std::move(e).with_position(position_of(index_)); }

 private:
  // Returns -1 at the end of the text. The unsigned char cast keeps bytes 0x80 and above positive,
  // so they are never taken for the end.
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }

  // Only the four JSON whitespace bytes are skipped.
  void skip_ws() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++index_;
    }
  }

  Position position_of(std::size_t i) const {
    Position p{1, 0};
    std::size_t line_start = 0;
    const std::size_t end = std::min(i, text_.size());
    for (std::size_t k = 0; k < end; ++k) {
      if (text_[k] == '\n') {
        ++p.line;
        line_start = k + 1;
      }
    }
    // The column is the number of bytes from the line start up to i, so at i it is the 1-based
    // column of byte i-1.
    p.column = end - line_start;
    return p;
  }

  // At the last consumed byte.
  Error error(std::string message) const { return Error(std::move(message), position_of(index_)); }
  // At the next byte, the one looked at.
  Error peek_error(std::string message) const {
    return Error(std::move(message), position_of(std::min(index_ + 1, text_.size())));
  }

  // The count is undone on failure, so callers decrement depth_ only after a successful enter.
  JResult<void> enter() {
    if (++depth_ >= kMaxDepth) {
      --depth_;
      return fail(peek_error("recursion limit exceeded"));
    }
    return {};
  }

  // Consumes one byte per check, so a mismatch is reported at the byte that differed.
  JResult<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (index_ >= text_.size()) return fail(error("EOF while parsing a value"));
      const char c = text_[index_++];
      if (c != expected) return fail(error("expected ident"));
    }
    return {};
  }

  // Describes the value ahead for an "invalid type" error, consuming it when
  // it is a scalar.
  Error peek_invalid_type(std::string_view expected) {
    // An error while reading the scalar itself is returned in place of the type error. For
    // example, reading a boolean from "\"yes\"" gives "invalid type: string \"yes\", expected a
    // boolean", placed after the closing quote.
    const int c = peek();
    Unexpected found;
    switch (c) {
      case 'n':
        ++index_;
        if (auto r = parse_ident("ull"); !r) return std::move(r.error());
        found = Unexpected::null();
        break;
      case 't':
        ++index_;
        if (auto r = parse_ident("rue"); !r) return std::move(r.error());
        found = Unexpected::boolean_of(true);
        break;
      case 'f':
        ++index_;
        if (auto r = parse_ident("alse"); !r) return std::move(r.error());
        found = Unexpected::boolean_of(false);
        break;
      case '"': {
        ++index_;
        auto s = parse_str();
        if (!s) return std::move(s.error());
        found = Unexpected::string_of(std::move(*s));
        break;
      }
      case '[':
        found = Unexpected::seq();
        break;
      case '{':
        found = Unexpected::map();
        break;
      default:
        // The number is parsed fully so the message can quote its value.
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = parse_number();
          if (!n) return std::move(n.error());
          found = n->unexpected();
          break;
        }
        if (c < 0) return peek_error("EOF while parsing a value");
        return peek_error("expected value");
    }
    return fix(Error::invalid_type(found, expected));
  }

  JResult<Number> read_number_or_invalid(std::string_view expected) {
    skip_ws();
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    return fail(peek_invalid_type(expected));
  }

  // Integer digits are summed into a u64 while they fit. A fraction, an exponent or an overflow
  // turns the number into a float, which is parsed from the text with strtod.
  JResult<Number> parse_number() {
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++index_;
    }
    // A lone '-' at the end of the text is an EOF error.
    if (index_ >= text_.size()) return fail(error("EOF while parsing a value"));
    const std::size_t start = index_;
    const char first = text_[index_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      // A leading zero may not be followed by digits: "01" is an invalid number, while "0" and
      // "0.5" are accepted.
      if (const int c = peek(); c >= '0' && c <= '9') return fail(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (true) {
        const int c = peek();
        if (c < '0' || c > '9') break;
        ++index_;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test checks whether significand*10+digit would exceed the u64 maximum. After an
        // overflow, the remaining digits are only consumed.
        if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
        }
        if (!overflow) significand = significand * 10 + digit;
      }
    } else {
      return fail(error("invalid number"));
    }
    // An integer too large for u64 falls through to strtod and becomes a float.
    bool is_float = overflow;
    if (peek() == '.') {
      is_float = true;
      ++index_;
      if (const int c = peek(); c < '0' || c > '9') {
        if (c < 0) return fail(error("EOF while parsing a value"));
        return fail(peek_error("invalid number"));
      }
      while (peek() >= '0' && peek() <= '9') ++index_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++index_;
      if (peek() == '+' || peek() == '-') ++index_;
      if (const int c = peek(); c < '0' || c > '9') {
        if (c < 0) return fail(error("EOF while parsing a value"));
        return fail(peek_error("invalid number"));
      }
      while (peek() >= '0' && peek() <= '9') ++index_;
    }
    Number n{};
    if (!is_float) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = significand;
        return n;
      }
      // Negation is done in unsigned arithmetic. "-9223372036854775808" gives the smallest int64.
      // Zero ("-0") and magnitudes above 2^63 come out non-negative, and both become floats.
      const auto neg = static_cast<std::int64_t>(0 - significand);
      if (neg >= 0) {  // -0 and values below the signed range become floats
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(significand);
        return n;
      }
      n.kind = Number::Kind::Signed;
      n.i = neg;
      return n;
    }
    // start lies after the minus sign, so strtod sees only the magnitude; the sign is applied
    // afterwards.
    std::string lexeme(text_.substr(start, index_ - start));
    errno = 0;
    double value = std::strtod(lexeme.c_str(), nullptr);
    // A value that overflows to infinity, such as 1e400, is rejected; underflow is not checked.
    if (std::isinf(value)) return fail(error("number out of range"));
    n.kind = Number::Kind::Float;
    n.f = negative ? -value : value;
    return n;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Folds four hex digits into a 16-bit value, most significant first: "00e9" gives 0xE9.
  JResult<std::uint32_t> parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const int h = hex_value(text_[index_++]);
      if (h < 0) return fail(error("invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // After the opening quote.
  JResult<std::string> parse_str() {
    // Copies each run of plain bytes in one piece and stops at a quote, a backslash or a control
    // byte. Escapes are decoded one at a time between runs.
    std::string out;
    for (;;) {
      const std::size_t run = index_;
      while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      const std::string_view chunk = text_.substr(run, index_ - run);
      // Runs end only at ASCII bytes, which cannot fall inside a multi-byte sequence, so checking
      // each run on its own checks the whole string.
      if (!is_valid_utf8(chunk)) return fail(error("invalid unicode code point"));
      out.append(chunk);
      if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const char c = text_[index_++];
      if (c == '"') return out;
      if (c != '\\')
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const char esc = text_[index_++];
      switch (esc) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto first = parse_hex4();
          if (!first) return fail(std::move(first.error()));
          char32_t code = *first;
          // A low surrogate may not come first.
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail(error("lone leading surrogate in hex escape"));
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
              if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
              return fail(error("unexpected end of hex escape"));
            }
            index_ += 2;
            auto second = parse_hex4();
            if (!second) return fail(std::move(second.error()));
            if (*second < 0xDC00 || *second > 0xDFFF) {
              return fail(error("lone leading surrogate in hex escape"));
            }
            // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return fail(error("invalid escape"));
      }
    }
  }

  // Moves to the next element of an array; false at its end.
  JResult<bool> next_element(bool& first) {
    // Leaves the closing ']' in place for end_seq to consume. "[1,]" fails with "trailing comma"
    // and "[1 2]" with "expected `,` or `]`".
    skip_ws();
    int c = peek();
    if (c == ']') return false;
    // A comma is accepted only between elements; a leading one is left for the element reader to
    // reject.
    if (c == ',' && !first) {
      ++index_;
      skip_ws();
      c = peek();
    } else if (c >= 0) {
      if (!first) return fail(peek_error("expected `,` or `]`"));
    } else {
      return fail(peek_error("EOF while parsing a list"));
    }
    first = false;
    if (c == ']') return fail(peek_error("trailing comma"));
    if (c < 0) return fail(peek_error("EOF while parsing a value"));
    return true;
  }

  // Reads the next member name of an object; nullopt at its end.
  JResult<std::optional<std::string>> next_key(bool& first) {
    // Works like next_element, but also consumes the key string. It leaves the closing '}' for
    // end_map.
    skip_ws();
    int c = peek();
    if (c == '}') return std::optional<std::string>();
    if (c == ',' && !first) {
      ++index_;
      skip_ws();
      c = peek();
    } else if (c >= 0) {
      if (!first) return fail(peek_error("expected `,` or `}`"));
    } else {
      return fail(peek_error("EOF while parsing an object"));
    }
    first = false;
    if (c == '"') {
      ++index_;
      auto key = parse_str();
      if (!key) return fail(std::move(key.error()));
      return std::optional<std::string>(std::move(*key));
    }
    if (c == '}') return fail(peek_error("trailing comma"));
    if (c < 0) return fail(peek_error("EOF while parsing a value"));
    // For example, {1:2} or a bare name fails here.
    return fail(peek_error("key must be a string"));
  }

  JResult<void> object_colon() {
    skip_ws();
    const int c = peek();
    if (c == ':') {
      ++index_;
      return {};
    }
    if (c < 0) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("expected `:`"));
  }

  // Reached once the element loop has stopped. A comma here means more elements than the fixed
  // count, so "[1,2,3]" read as a pair fails with "trailing characters".
  JResult<void> end_seq() {
    skip_ws();
    const int c = peek();
    if (c == ']') {
      ++index_;
      return {};
    }
    if (c == ',') {
      ++index_;
      skip_ws();
      if (peek() == ']') return fail(peek_error("trailing comma"));
      return fail(peek_error("trailing characters"));
    }
    if (c < 0) return fail(peek_error("EOF while parsing a list"));
    return fail(peek_error("trailing characters"));
  }

  JResult<void> end_map() {
    skip_ws();
    const int c = peek();
    if (c == '}') {
      ++index_;
      return {};
    }
    if (c == ',') return fail(peek_error("trailing comma"));
    if (c < 0) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("expected `,` or `}`"));
  }

  // The end of a container is looked for even after a failure inside it, so
  // that errors without a position of their own are reported at its end.
  JResult<void> finish_seq(JResult<void> ret) {
    // The close is looked for first in any case. The inner error takes precedence over the end
    // error, and both pass through fix. For example, a missing field found at '}' is reported just
    // past that brace.
    auto end = end_seq();
    if (!ret) return fail(fix(std::move(ret.error())));
    if (!end) return fail(fix(std::move(end.error())));
    return {};
  }

  JResult<void> finish_map(JResult<void> ret) {
    auto end = end_map();
    if (!ret) return fail(fix(std::move(ret.error())));
    if (!end) return fail(fix(std::move(end.error())));
    return {};
  }

  JResult<void> record_members(const RecordSpec& spec, const FieldFn& field,
                               const MemberFn* unknown, const EndFn* at_end) {
    // seen marks the fields already read. A repeated known name fails before its colon is read.
    // Unknown names go to the unknown callback or are skipped. After the close, missing
    // non-optional fields are reported, and then at_end runs. For fields {a, b optional},
    // {"a":1,"a":2} gives "duplicate field `a`" and {} gives "missing field `a`".
    std::vector<bool> seen(spec.fields.size(), false);
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      // An index equal to the field count marks a name that matches no field.
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name == **key) {
          index = i;
          break;
        }
      }
      if (index < spec.fields.size() && seen[index]) {
        return fail(Error::duplicate_field(spec.fields[index].name));
      }
      if (auto r = object_colon(); !r) return r;
      if (index < spec.fields.size()) {
        seen[index] = true;
        if (auto r = field(index, *this); !r) return r;
      } else if (unknown) {
        if (auto r = (*unknown)(std::move(**key), *this); !r) return r;
      } else {
        if (auto r = skip(); !r) return r;
      }
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!seen[i] && !spec.fields[i].optional) {
        return fail(Error::missing_field(spec.fields[i].name));
      }
    }
    if (at_end) return (*at_end)();
    return {};
  }

  // Names are compared exactly and the first match wins. An unknown name lists every variant, for
  // example "unknown variant `X`, expected `A` or `B`".
  JResult<std::size_t> variant_identifier(const EnumSpec& spec) {
    skip_ws();
    if (peek() != '"') return fail(peek_invalid_type("variant identifier"));
    ++index_;
    auto name = parse_str();
    if (!name) return fail(std::move(name.error()));
    for (std::size_t i = 0; i < spec.variants.size(); ++i) {
      if (spec.variants[i].name == *name) return i;
    }
    const auto names = variant_names(spec);
    return fail(fix(Error::unknown_variant(*name, names)));
  }

  // With keep false, strings, members and items are only checked. Containers come back empty,
  // while numbers and booleans are still built.
  JResult<Value> parse_any(bool keep) {
    skip_ws();
    const int c = peek();
    switch (c) {
      case 'n':
        ++index_;
        if (auto r = parse_ident("ull"); !r) return fail(std::move(r.error()));
        return Value::null();
      case 't':
        ++index_;
        if (auto r = parse_ident("rue"); !r) return fail(std::move(r.error()));
        return Value::boolean(true);
      case 'f':
        ++index_;
        if (auto r = parse_ident("alse"); !r) return fail(std::move(r.error()));
        return Value::boolean(false);
      case '"': {
        ++index_;
        auto s = parse_str();
        if (!s) return fail(std::move(s.error()));
        return keep ? Value::string(std::move(*s)) : Value();
      }
      case '[': {
        if (auto r = enter(); !r) return fail(std::move(r.error()));
        ++index_;
        std::vector<Value> items;
        bool first = true;
        JResult<void> ret;
        for (;;) {
          auto more = next_element(first);
          if (!more) {
            ret = fail(std::move(more.error()));
            break;
          }
          if (!*more) break;
          auto item = parse_any(keep);
          if (!item) {
            ret = fail(std::move(item.error()));
            break;
          }
          if (keep) items.push_back(std::move(*item));
        }
        --depth_;
        if (auto r = finish_seq(std::move(ret)); !r) return fail(std::move(r.error()));
        return Value::array(std::move(items));
      }
      case '{': {
        if (auto r = enter(); !r) return fail(std::move(r.error()));
        ++index_;
        std::vector<Value::Member> members;
        bool first = true;
        JResult<void> ret;
        for (;;) {
          auto key = next_key(first);
          if (!key) {
            ret = fail(std::move(key.error()));
            break;
          }
          if (!*key) break;
          if (auto r = object_colon(); !r) {
            ret = std::move(r);
            break;
          }
          auto item = parse_any(keep);
          if (!item) {
            ret = fail(std::move(item.error()));
            break;
          }
          if (keep) members.emplace_back(std::move(**key), std::move(*item));
        }
        --depth_;
        if (auto r = finish_map(std::move(ret)); !r) return fail(std::move(r.error()));
        return Value::object(std::move(members));
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = parse_number();
          if (!n) return fail(std::move(n.error()));
          return n->to_value();
        }
        if (c < 0) return fail(peek_error("EOF while parsing a value"));
        return fail(peek_error("expected value"));
    }
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// The deserializer over a Value.

class ValueDeserializer final : public Deserializer {
 public:
  // Only a reference is stored: the Value must outlive this deserializer and every nested one it
  // creates.
  explicit ValueDeserializer(const Value& value) : value_(value) {}

  // Copies the number into a Number, so range errors use the same rules and wording as the text
  // reader.
  JResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override {
    Number n{};
    switch (value_.kind()) {
      case Value::Kind::Unsigned:
        n.kind = Number::Kind::Unsigned;
        n.u = value_.as_unsigned();
        break;
      case Value::Kind::Signed:
        n.kind = Number::Kind::Signed;
        n.i = value_.as_signed();
        break;
      case Value::Kind::Float:
        n.kind = Number::Kind::Float;
        n.f = value_.as_float();
        break;
      default:
        return fail(Error::invalid_type(value_.unexpected(), expected));
    }
    return n.to_unsigned(max, expected);
  }

  JResult<bool> read_bool() override {
    if (value_.kind() != Value::Kind::Bool) {
      return fail(Error::invalid_type(value_.unexpected(), "a boolean"));
    }
    return value_.as_bool();
  }

  JResult<std::string> read_string_expecting(std::string_view expected) override {
    if (value_.kind() != Value::Kind::String) {
      return fail(Error::invalid_type(value_.unexpected(), expected));
    }
    return value_.as_string();
  }

  // There is no input to consume, so a non-null value is simply reported as false.
  JResult<bool> read_null() override { return value_.kind() == Value::Kind::Null; }

  JResult<void> read_unit() override {
    if (value_.kind() != Value::Kind::Null) {
      return fail(Error::invalid_type(value_.unexpected(), "unit"));
    }
    return {};
  }

  // Each element gets its own deserializer over that item.
  JResult<void> read_seq(const ElementFn& element) override {
    if (value_.kind() != Value::Kind::Array) {
      return fail(Error::invalid_type(value_.unexpected(), "a sequence"));
    }
    for (const auto& item : value_.items()) {
      ValueDeserializer inner(item);
      if (auto r = element(inner); !r) return r;
    }
    return {};
  }

  JResult<void> read_map(const MemberFn& member) override {
    if (value_.kind() != Value::Kind::Object) {
      return fail(Error::invalid_type(value_.unexpected(), "a map"));
    }
    for (const auto& [key, item] : value_.members()) {
      ValueDeserializer inner(item);
      if (auto r = member(key, inner); !r) return r;
    }
    return {};
  }

  // Works like the text version, but unknown members are ignored when there is no callback. In
  // array form, a shorter array fails as "invalid length i" and a longer one as "invalid length
  // <items>, expected N elements in sequence".
  JResult<void> read_record(const RecordSpec& spec, const FieldFn& field, const MemberFn* unknown,
                            const EndFn* at_end) override {
    if (value_.kind() == Value::Kind::Object) {
      std::vector<bool> seen(spec.fields.size(), false);
      for (const auto& [key, item] : value_.members()) {
        std::size_t index = spec.fields.size();
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
          if (spec.fields[i].name == key) {
            index = i;
            break;
          }
        }
        ValueDeserializer inner(item);
        if (index < spec.fields.size()) {
          // Reachable because a parsed object keeps repeated keys as separate members.
          if (seen[index]) return fail(Error::duplicate_field(spec.fields[index].name));
          seen[index] = true;
          if (auto r = field(index, inner); !r) return r;
        } else if (unknown) {
          if (auto r = (*unknown)(key, inner); !r) return r;
        }
      }
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && !spec.fields[i].optional) {
          return fail(Error::missing_field(spec.fields[i].name));
        }
      }
      if (at_end) return (*at_end)();
      return {};
    }
    if (value_.kind() == Value::Kind::Array && spec.array_form) {
      const auto& items = value_.items();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (i >= items.size()) return fail(Error::invalid_length(i, length_expectation(spec)));
        ValueDeserializer inner(items[i]);
        if (auto r = field(i, inner); !r) return r;
      }
      if (items.size() > spec.fields.size()) {
        return fail(Error::invalid_length(items.size(), in_seq_expectation(spec.fields.size())));
      }
      return {};
    }
    return fail(Error::invalid_type(value_.unexpected(), struct_expectation(spec)));
  }

  JResult<void> read_tuple(std::string_view name, std::size_t count,
                           const ElementFn& element) override {
    if (value_.kind() != Value::Kind::Array) {
      return fail(Error::invalid_type(value_.unexpected(), name));
    }
    const auto& items = value_.items();
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= items.size()) {
        return fail(Error::invalid_length(
            i, fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s")));
      }
      ValueDeserializer inner(items[i]);
      if (auto r = element(inner); !r) return r;
    }
    if (items.size() > count) {
      return fail(Error::invalid_length(items.size(), in_seq_expectation(count)));
    }
    return {};
  }

  JResult<std::size_t> read_enum(const EnumSpec& spec, const PayloadFn& payload) override {
    const Value* body = nullptr;
    std::string_view name;
    if (value_.kind() == Value::Kind::String) {
      name = value_.as_string();
    } else if (value_.kind() == Value::Kind::Object) {
      // An object form must hold exactly one member: {} and two-key objects are both invalid
      // values.
      if (value_.members().size() != 1) {
        return fail(Error::invalid_value(Unexpected::map(), "map with a single key"));
      }
      name = value_.members()[0].first;
      body = &value_.members()[0].second;
    } else {
      return fail(Error::invalid_type(value_.unexpected(), "string or map"));
    }
    std::size_t variant = spec.variants.size();
    for (std::size_t i = 0; i < spec.variants.size(); ++i) {
      if (spec.variants[i].name == name) variant = i;
    }
    if (variant == spec.variants.size()) {
      const auto names = variant_names(spec);
      return fail(Error::unknown_variant(name, names));
    }
    const bool has_payload = spec.variants[variant].has_payload;
    // The string form is accepted only for variants without a payload.
    if (!body) {
      if (has_payload) {
        return fail(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
      }
      return variant;
    }
    ValueDeserializer inner(*body);
    auto r = has_payload ? payload(variant, inner) : inner.read_unit();
    if (!r) return fail(std::move(r.error()));
    return variant;
  }

  // A Value has no input to consume, so there is nothing to skip.
  JResult<void> skip() override { return {}; }
  JResult<Value> read_value() override { return value_; }
  // Errors from a Value never get a position.
  Error fix(Error error) override { return error; }

 private:
  const Value& value_;
};

}  // namespace

// The callback reads the value; end then allows only trailing whitespace.
JResult<void> read_text(std::string_view text,
                        const std::function<JResult<void>(Deserializer&)>& read) {
  TextDeserializer de(text);
  if (auto r = read(de); !r) return r;
  return de.end();
}

// Parses a whole text into a Value tree, keeping every member and item.
JResult<Value> parse(std::string_view text) {
  Value out;
  auto r = read_text(text, [&](Deserializer& de) -> JResult<void> {
    auto v = de.read_value();
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// The returned deserializer refers to value, which must outlive it.
std::unique_ptr<Deserializer> value_deserializer(const Value& value) {
  return std::make_unique<ValueDeserializer>(value);
}

// ---------------------------------------------------------------------------
// Writer

void write_escaped_string(std::string& out, std::string_view text) {
  // Escapes only the quote, the backslash and control bytes. '/' and bytes 0x80 and above are
  // copied unchanged.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Right after a key, the colon already separates, so no comma is written. Otherwise every value
// after the first in the current container gets one. For example, begin_object, key a, value, key
// b, value gives {"a":1,"b":2}.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // An empty stack means top level, where no comma is ever written.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// The new container starts with no values, so its first value gets no comma.
Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// end_object and end_array write no comma, since they close the innermost container.
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
// A key counts as a value for comma placement; the value after it then skips the comma.
Writer& Writer::key(std::string_view name) {
  before_value();
  write_escaped_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  before_value();
  write_escaped_string(out_, text);
  return *this;
}
// The Writer itself formats only unsigned integers; other numbers must go through raw.
Writer& Writer::unsigned_number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}
Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
// The text is copied without checks and counts as one value for comma placement.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace support::json
