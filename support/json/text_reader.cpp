/*
 * Reads JSON text through the Deserializer interface, lexing with the private TextLexer base. Each
 * read method skips white space, looks at one byte to choose a form, and otherwise reports an
 * invalid type that names the value it found. Arrays and objects pass through enter(), which
 * limits nesting by holding a Nesting guard on depth_. They end with finish_seq or finish_map,
 * which read the closing bracket and pass errors through fix. read_text runs a caller's read and
 * then refuses trailing text, and parse uses it to build a whole Value.
 */
#include "support/json/text_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json/number.hpp"
#include "support/json/record_members.hpp"
#include "support/json/text_lexer.hpp"

namespace support::json {

namespace {

// enter refuses when depth_ + 1 reaches this value, so at most 127 arrays or objects can be open
// at once.
constexpr int kMaxDepth = 128;

// One level of nesting, left again when it goes out of scope.
class Nesting {
 public:
  explicit Nesting(int& depth) : depth_(&depth) { ++*depth_; }
  // The moved-from guard is emptied, so the depth is decremented once even though enter returns
  // the guard inside a JResult.
  Nesting(Nesting&& other) noexcept : depth_(std::exchange(other.depth_, nullptr)) {}
  Nesting& operator=(Nesting&&) = delete;
  ~Nesting() {
    if (depth_) --*depth_;
  }

 private:
  int* depth_;
};

// TextLexer is a private base, so its token methods are used directly without becoming part of the
// Deserializer interface.
class TextDeserializer final : public Deserializer, private TextLexer {
 public:
  explicit TextDeserializer(std::string_view text) : TextLexer(text) {}

  // After the top-level value, only white space may follow. "1 2" fails with "trailing characters"
  // at the '2'.
  JResult<void> end() {
    skip_ws();
    if (!at_text_end()) return fail(peek_error("trailing characters"));
    return {};
  }

  JResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override {
    auto number = read_number_or_invalid(expected);
    if (!number) return fail(std::move(number.error()));
    auto value = number->to_unsigned(max, expected);
    // Range errors from to_unsigned get the position of the number just consumed.
    if (!value) return fail(fix(std::move(value.error())));
    return *value;
  }

  JResult<bool> read_bool() override {
    skip_ws();
    const int c = peek();
    if (c == 't') {
      advance();
      // A misspelt literal such as "tru" fails with parse_ident's error rather than as an invalid
      // type.
      if (auto r = parse_ident("rue"); !r) return fail(std::move(r.error()));
      return true;
    }
    if (c == 'f') {
      advance();
      if (auto r = parse_ident("alse"); !r) return fail(std::move(r.error()));
      return false;
    }
    return fail(peek_invalid_type("a boolean"));
  }

  JResult<std::string> read_string_expecting(std::string_view expected) override {
    skip_ws();
    if (peek() != '"') return fail(peek_invalid_type(expected));
    advance();
    return parse_str();
  }

  JResult<bool> read_null() override {
    skip_ws();
    // Returns false without consuming anything when null is not ahead, so the caller can read the
    // value in another form.
    if (peek() != 'n') return false;
    advance();
    if (auto r = parse_ident("ull"); !r) return fail(std::move(r.error()));
    return true;
  }

  JResult<void> read_unit() override {
    skip_ws();
    if (peek() == 'n') {
      advance();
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
      // The guard lives until this block ends, so the closing brace is read at the same depth.
      // Because enter runs before advance, a depth error points at the '{'.
      auto level = enter();
      if (!level) return fail(std::move(level.error()));
      advance();
      auto ret = record_members(spec, field, unknown, at_end);
      return finish_map(std::move(ret));
    }
    // The array form reads exactly spec.fields.size() elements and hands element i to field i.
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
      // A payload variant given as a bare string is refused as an invalid type.
      if (spec.variants[*variant].has_payload) {
        // Left without a position: the enclosing value gives it one.
        return fail(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
      }
      return *variant;
    }
    if (c == '{') {
      auto level = enter();
      if (!level) return fail(std::move(level.error()));
      advance();
      auto variant = variant_identifier(spec);
      if (!variant) return variant;
      if (auto r = object_colon(); !r) return fail(std::move(r.error()));
      // A variant without a payload still needs a value in object form, and it must be null:
      // {"A":null}.
      JResult<void> inner =
          spec.variants[*variant].has_payload ? payload(*variant, *this) : read_unit();
      if (!inner) return fail(std::move(inner.error()));
      skip_ws();
      const int close = peek();
      // The object must hold exactly one member. Anything else before the '}' fails after the
      // payload.
      if (close == '}') {
        advance();
        return *variant;
      }
      if (close < 0) return fail(error("EOF while parsing an object"));
      return fail(error("expected value"));
    }
    if (c < 0) return fail(peek_error("EOF while parsing a value"));
    return fail(peek_error("expected value"));
  }

  JResult<void> skip() override {
    // keep=false walks the whole value without storing strings or container items.
    auto v = parse_any(false);
    if (!v) return fail(std::move(v.error()));
    return {};
  }

  JResult<Value> read_value() override { return parse_any(true); }

  // Attaches the position of the last consumed byte.
  Error fix(Error e) override { return std::move(e).with_position(position()); }

 private:
  // Opens one more level of nesting, refused at the limit.
  JResult<Nesting> enter() {
    // At depth 127, 127 + 1 >= 128 refuses; at depth 126 one more level is still allowed.
    if (depth_ + 1 >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
    return Nesting(depth_);
  }

  // Every element of an array, from its `[`, handed to `element()`.
  template <class Element>
  JResult<void> each_element(const Element& element) {
    // The guard is held across finish_seq, so the closing bracket is read inside the level it
    // closes.
    auto level = enter();
    if (!level) return fail(std::move(level.error()));
    advance();
    bool first = true;
    JResult<void> ret;
    for (;;) {
      auto more = next_element(first);
      if (!more) {
        ret = fail(std::move(more.error()));
        break;
      }
      if (!*more) break;
      // The first failure stops the loop, but finish_seq still runs so the error gets a position.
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
    advance();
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
      // The colon is consumed before member runs, so the deserializer is positioned at the value.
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
    // count 2 with "[1]": i=1 finds ']' and fails with invalid_length(1, expected()). With
    // "[1,2,3]", end_seq meets ",3" and reports trailing characters. expected is only called on
    // failure.
    auto level = enter();
    if (!level) return fail(std::move(level.error()));
    advance();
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

  // Describes the value ahead for an "invalid type" error, consuming it when
  // it is a scalar.
  Error peek_invalid_type(std::string_view expected) {
    const int c = peek();
    Unexpected found;
    switch (c) {
      case 'n':
        advance();
        if (auto r = parse_ident("ull"); !r) return std::move(r.error());
        found = Unexpected::null();
        break;
      case 't':
        advance();
        if (auto r = parse_ident("rue"); !r) return std::move(r.error());
        found = Unexpected::boolean_of(true);
        break;
      case 'f':
        advance();
        if (auto r = parse_ident("alse"); !r) return std::move(r.error());
        found = Unexpected::boolean_of(false);
        break;
      case '"': {
        advance();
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

  // Moves to the next element of an array; false at its end.
  JResult<bool> next_element(bool& first) {
    skip_ws();
    int c = peek();
    if (c == ']') return false;
    if (c == ',' && !first) {
      advance();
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
      advance();
      skip_ws();
      c = peek();
    } else if (c >= 0) {
      if (!first) return fail(peek_error("expected `,` or `}`"));
    } else {
      return fail(peek_error("EOF while parsing an object"));
    }
    first = false;
    if (c == '"') {
      advance();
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
      advance();
      return {};
    }
    if (c < 0) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("expected `:`"));
  }

  JResult<void> end_seq() {
    skip_ws();
    const int c = peek();
    if (c == ']') {
      advance();
      return {};
    }
    // Reached after a fixed-count read. For "[1,2,]" with two elements, the comma followed by ']'
    // is reported as a trailing comma.
    if (c == ',') {
      advance();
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
      advance();
      return {};
    }
    // A comma at this point means no member followed it, since each_member stops only at '}'.
    if (c == ',') return fail(peek_error("trailing comma"));
    if (c < 0) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("expected `,` or `}`"));
  }

  // The end of a container is looked for even after a failure inside it, so
  // that errors without a position of their own are reported at its end.
  JResult<void> finish_seq(JResult<void> ret) {
    // end_seq runs before ret is checked, so the lexer moves past the container. The inner error
    // takes precedence, and either error passes through fix at the new position.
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
      // The name is looked up before the colon is checked, so a duplicate field fails right after
      // its key.
      auto index = members.find(**key);
      if (!index) return fail(std::move(index.error()));
      if (auto r = object_colon(); !r) return r;
      // A name the record does not know comes with nullopt, and RecordMembers::read decides
      // between `unknown` and skipping the value.
      if (auto r = RecordMembers::read(*index, std::move(**key), *this, field, unknown); !r) {
        return r;
      }
    }
    // Missing fields are checked only after the last member, and at_end runs after that.
    return members.finish(at_end);
  }

  JResult<std::size_t> variant_identifier(const EnumSpec& spec) {
    skip_ws();
    if (peek() != '"') return fail(peek_invalid_type("variant identifier"));
    advance();
    auto name = parse_str();
    if (!name) return fail(std::move(name.error()));
    auto variant = find_variant(spec, *name);
    // An unknown variant gets the position at the end of its string.
    if (!variant) return fail(fix(std::move(variant.error())));
    return *variant;
  }

  JResult<Value> parse_any(bool keep) {
    skip_ws();
    const int c = peek();
    switch (c) {
      case 'n':
        advance();
        if (auto r = parse_ident("ull"); !r) return fail(std::move(r.error()));
        return Value::null();
      case 't':
        advance();
        if (auto r = parse_ident("rue"); !r) return fail(std::move(r.error()));
        return Value::boolean(true);
      case 'f':
        advance();
        if (auto r = parse_ident("alse"); !r) return fail(std::move(r.error()));
        return Value::boolean(false);
      case '"': {
        advance();
        auto s = parse_str();
        if (!s) return fail(std::move(s.error()));
        // Without keep, strings come back as an empty Value and containers as empty arrays or
        // objects. Literals and numbers are still built.
        return keep ? Value::string(std::move(*s)) : Value();
      }
      case '[': {
        std::vector<Value> items;
        // Recursion here goes through each_element and each_member, so the depth limit bounds it.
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

  // The number of arrays and objects currently open, kept by the Nesting guards.
  int depth_ = 0;
};

}  // namespace

JResult<void> read_text(std::string_view text,
                        const std::function<JResult<void>(Deserializer&)>& read) {
  TextDeserializer de(text);
  // A failed read is returned without checking for trailing text.
  if (auto r = read(de); !r) return r;
  return de.end();
}

JResult<Value> parse(std::string_view text) {
  Value out;
  // A value is read whole and then moved into out, so out changes only when the read succeeds.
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
