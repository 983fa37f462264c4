#include "support/json/text_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "support/debug_text.hpp"
#include "support/json/number.hpp"
#include "support/json/record_members.hpp"

namespace support::json {

namespace {

constexpr int kMaxDepth = 128;

// One level of nesting, left again when it goes out of scope.
class Nesting {
 public:
  explicit Nesting(int& depth) : depth_(&depth) { ++*depth_; }
  Nesting(Nesting&& other) noexcept : depth_(std::exchange(other.depth_, nullptr)) {}
  Nesting& operator=(Nesting&&) = delete;
  ~Nesting() {
    if (depth_) --*depth_;
  }

 private:
  int* depth_;
};

class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text) : text_(text) {}

  JResult<void> end() {
    skip_ws();
    if (index_ < text_.size()) return fail(peek_error("trailing characters"));
    return {};
  }

  JResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override {
    auto number = read_number_or_invalid(expected);
    if (!number) return fail(std::move(number.error()));
    auto value = number->to_unsigned(max, expected);
    if (!value) return fail(fix(std::move(value.error())));
    return *value;
  }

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

  JResult<std::string> read_string_expecting(std::string_view expected) override {
    skip_ws();
    if (peek() != '"') return fail(peek_invalid_type(expected));
    ++index_;
    return parse_str();
  }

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

  JResult<void> read_seq(const ElementFn& element) override {
    skip_ws();
    if (peek() != '[') return fail(peek_invalid_type("a sequence"));
    return each_element([&] { return element(*this); });
  }

  JResult<void> read_map(const MemberFn& member) override {
    skip_ws();
    if (peek() != '{') return fail(peek_invalid_type("a map"));
    return each_member([&](std::string key) { return member(std::move(key), *this); });
  }

  JResult<void> read_record(const RecordSpec& spec, const FieldFn& field, const MemberFn* unknown,
                            const EndFn* at_end) override {
    skip_ws();
    const int c = peek();
    if (c == '{') {
      auto level = enter();
      if (!level) return fail(std::move(level.error()));
      ++index_;
      auto ret = record_members(spec, field, unknown, at_end);
      return finish_map(std::move(ret));
    }
    if (c == '[' && spec.array_form) {
      return read_elements(
          spec.fields.size(), [&](std::size_t i) { return field(i, *this); },
          [&] { return length_expectation(spec); });
    }
    return fail(peek_invalid_type(struct_expectation(spec)));
  }

  JResult<void> read_tuple(std::string_view name, std::size_t count,
                           const ElementFn& element) override {
    skip_ws();
    if (peek() != '[') return fail(peek_invalid_type(name));
    return read_elements(
        count, [&](std::size_t) { return element(*this); },
        [&] { return tuple_length_expectation(name, count); });
  }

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
      auto level = enter();
      if (!level) return fail(std::move(level.error()));
      ++index_;
      auto variant = variant_identifier(spec);
      if (!variant) return variant;
      if (auto r = object_colon(); !r) return fail(std::move(r.error()));
      JResult<void> inner =
          spec.variants[*variant].has_payload ? payload(*variant, *this) : read_unit();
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

  JResult<void> skip() override {
    auto v = parse_any(false);
    if (!v) return fail(std::move(v.error()));
    return {};
  }

  JResult<Value> read_value() override { return parse_any(true); }

  Error fix(Error e) override { return std::move(e).with_position(position_of(index_)); }

 private:
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }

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
    p.column = end - line_start;
    return p;
  }

  // At the last consumed byte.
  Error error(std::string message) const { return Error(std::move(message), position_of(index_)); }
  // At the next byte, the one looked at.
  Error peek_error(std::string message) const {
    return Error(std::move(message), position_of(std::min(index_ + 1, text_.size())));
  }

  // Opens one more level of nesting, refused at the limit.
  JResult<Nesting> enter() {
    if (depth_ + 1 >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
    return Nesting(depth_);
  }

  // Every element of an array, from its `[`, handed to `element()`.
  template <class Element>
  JResult<void> each_element(const Element& element) {
    auto level = enter();
    if (!level) return fail(std::move(level.error()));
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
      if (auto r = element(); !r) {
        ret = std::move(r);
        break;
      }
    }
    return finish_seq(std::move(ret));
  }

  // Every member of an object, from its `{`, handed to `member(key)` with
  // the value ahead.
  template <class Member>
  JResult<void> each_member(const Member& member) {
    auto level = enter();
    if (!level) return fail(std::move(level.error()));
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
      if (auto r = member(std::move(**key)); !r) {
        ret = std::move(r);
        break;
      }
    }
    return finish_map(std::move(ret));
  }

  // An array of exactly `count` elements after its `[`; fewer is "invalid
  // length" against `expected()`, more is found at the closing bracket.
  template <class Element, class Expected>
  JResult<void> read_elements(std::size_t count, const Element& element, const Expected& expected) {
    auto level = enter();
    if (!level) return fail(std::move(level.error()));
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
        ret = fail(Error::invalid_length(i, expected()));
        break;
      }
      if (auto r = element(i); !r) {
        ret = std::move(r);
        break;
      }
    }
    return finish_seq(std::move(ret));
  }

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

  JResult<Number> parse_number() {
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error("EOF while parsing a value"));
    const std::size_t start = index_;
    const char first = text_[index_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      if (const int c = peek(); c >= '0' && c <= '9') return fail(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (true) {
        const int c = peek();
        if (c < '0' || c > '9') break;
        ++index_;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
        }
        if (!overflow) significand = significand * 10 + digit;
      }
    } else {
      return fail(error("invalid number"));
    }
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
    if (!is_float) {
      if (!negative) return Number{significand};
      const auto neg = static_cast<std::int64_t>(0 - significand);
      // -0 and values below the signed range become floats
      if (neg >= 0) return Number{-static_cast<double>(significand)};
      return Number{neg};
    }
    std::string lexeme(text_.substr(start, index_ - start));
    errno = 0;
    double value = std::strtod(lexeme.c_str(), nullptr);
    if (std::isinf(value)) return fail(error("number out of range"));
    return Number{negative ? -value : value};
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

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
    std::string out;
    for (;;) {
      const std::size_t run = index_;
      while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      const std::string_view chunk = text_.substr(run, index_ - run);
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
    skip_ws();
    int c = peek();
    if (c == ']') return false;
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
    RecordMembers members(spec);
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      auto index = members.find(**key);
      if (!index) return fail(std::move(index.error()));
      if (auto r = object_colon(); !r) return r;
      if (auto r = RecordMembers::read(*index, std::move(**key), *this, field, unknown); !r) {
        return r;
      }
    }
    return members.finish(at_end);
  }

  JResult<std::size_t> variant_identifier(const EnumSpec& spec) {
    skip_ws();
    if (peek() != '"') return fail(peek_invalid_type("variant identifier"));
    ++index_;
    auto name = parse_str();
    if (!name) return fail(std::move(name.error()));
    auto variant = find_variant(spec, *name);
    if (!variant) return fail(fix(std::move(variant.error())));
    return *variant;
  }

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
        std::vector<Value> items;
        auto done = each_element([&]() -> JResult<void> {
          auto item = parse_any(keep);
          if (!item) return fail(std::move(item.error()));
          if (keep) items.push_back(std::move(*item));
          return {};
        });
        if (!done) return fail(std::move(done.error()));
        return Value::array(std::move(items));
      }
      case '{': {
        std::vector<Value::Member> members;
        auto done = each_member([&](std::string key) -> JResult<void> {
          auto item = parse_any(keep);
          if (!item) return fail(std::move(item.error()));
          if (keep) members.emplace_back(std::move(key), std::move(*item));
          return {};
        });
        if (!done) return fail(std::move(done.error()));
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

}  // namespace

JResult<void> read_text(std::string_view text,
                        const std::function<JResult<void>(Deserializer&)>& read) {
  TextDeserializer de(text);
  if (auto r = read(de); !r) return r;
  return de.end();
}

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

}  // namespace support::json
