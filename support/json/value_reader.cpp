/*
 * Serves the Deserializer interface from an already parsed Value instead of from text. Each read
 * method checks which alternative the held value has, then either returns its content or fails
 * with an invalid-type error built from what was found. Containers are walked by making a
 * short-lived ValueDeserializer over each element or member and handing it to the caller's
 * callback, and the walk stops at the callback's first failure.
 */
#include "support/json/value_reader.hpp"

#include <string>
#include <utility>

#include "support/json/number.hpp"
#include "support/json/record_members.hpp"

namespace support::json {

namespace {

class ValueDeserializer final : public Deserializer {
 public:
  explicit ValueDeserializer(const Value& value) : value_(value) {}

  // A number stored as unsigned, signed or float goes to Number for the range check against max;
  // any other kind fails with the caller's expected text.
  JResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) override {
    const auto& v = value_.variant();
    if (const auto* u = std::get_if<std::uint64_t>(&v))
      return Number{*u}.to_unsigned(max, expected);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return Number{*i}.to_unsigned(max, expected);
    if (const auto* f = std::get_if<double>(&v)) return Number{*f}.to_unsigned(max, expected);
    return fail(Error::invalid_type(value_.unexpected(), expected));
  }

  JResult<bool> read_bool() override {
    const auto* b = std::get_if<bool>(&value_.variant());
    if (!b) return fail(Error::invalid_type(value_.unexpected(), "a boolean"));
    return *b;
  }

  JResult<std::string> read_string_expecting(std::string_view expected) override {
    const auto* s = std::get_if<std::string>(&value_.variant());
    if (!s) return fail(Error::invalid_type(value_.unexpected(), expected));
    return *s;
  }

  JResult<bool> read_null() override { return is_null(); }

  JResult<void> read_unit() override {
    if (!is_null()) return fail(Error::invalid_type(value_.unexpected(), "unit"));
    return {};
  }

  JResult<void> read_seq(const ElementFn& element) override {
    const auto* items = std::get_if<Value::Array>(&value_.variant());
    if (!items) return fail(Error::invalid_type(value_.unexpected(), "a sequence"));
    for (const auto& item : *items) {
      ValueDeserializer inner(item);
      if (auto r = element(inner); !r) return r;
    }
    return {};
  }

  // Members are visited in stored order, duplicates included, and each key reaches the callback as
  // written.
  JResult<void> read_map(const MemberFn& member) override {
    const auto* members = std::get_if<Value::Object>(&value_.variant());
    if (!members) return fail(Error::invalid_type(value_.unexpected(), "a map"));
    for (const auto& [key, item] : *members) {
      ValueDeserializer inner(item);
      if (auto r = member(key, inner); !r) return r;
    }
    return {};
  }

  // An object is matched member by member through RecordMembers, and a key that find rejects fails
  // the whole read. An array is accepted only when the spec allows the array form, and its
  // elements go to fields by position.
  JResult<void> read_record(const RecordSpec& spec, const FieldFn& field, const MemberFn* unknown,
                            const EndFn* at_end) override {
    if (const auto* members = std::get_if<Value::Object>(&value_.variant())) {
      RecordMembers record(spec);
      for (const auto& [key, item] : *members) {
        auto index = record.find(key);
        if (!index) return fail(std::move(index.error()));
        ValueDeserializer inner(item);
        if (auto r = RecordMembers::read(*index, key, inner, field, unknown); !r) return r;
      }
      // Only after every member has been read is finish called, with the optional at_end callback.
      return record.finish(at_end);
    }
    const auto* items = std::get_if<Value::Array>(&value_.variant());
    if (items && spec.array_form) {
      return read_elements(
          *items, spec.fields.size(),
          [&](std::size_t i, Deserializer& element) { return field(i, element); },
          [&] { return length_expectation(spec); });
    }
    return fail(Error::invalid_type(value_.unexpected(), struct_expectation(spec)));
  }

  JResult<void> read_tuple(std::string_view name, std::size_t count,
                           const ElementFn& element) override {
    const auto* items = std::get_if<Value::Array>(&value_.variant());
    if (!items) return fail(Error::invalid_type(value_.unexpected(), name));
    return read_elements(
        *items, count, [&](std::size_t, Deserializer& e) { return element(e); },
        [&] { return tuple_length_expectation(name, count); });
  }

  // A variant is named either by a bare string, which has no body, or by a one-member object whose
  // key is the name and whose value is the body. For example, {"A":1} gives the name A and the
  // body 1.
  JResult<std::size_t> read_enum(const EnumSpec& spec, const PayloadFn& payload) override {
    const Value* body = nullptr;
    std::string_view name;
    if (const auto* text = std::get_if<std::string>(&value_.variant())) {
      name = *text;
    } else if (const auto* members = std::get_if<Value::Object>(&value_.variant())) {
      if (members->size() != 1) {
        return fail(Error::invalid_value(Unexpected::map(), "map with a single key"));
      }
      name = members->front().first;
      body = &members->front().second;
    } else {
      return fail(Error::invalid_type(value_.unexpected(), "string or map"));
    }
    auto variant = find_variant(spec, name);
    if (!variant) return variant;
    const bool has_payload = spec.variants[*variant].has_payload;
    // A bare name for a variant that has a payload fails, because there is no body to read.
    if (!body) {
      if (has_payload) {
        return fail(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
      }
      return *variant;
    }
    ValueDeserializer inner(*body);
    // A body given to a variant without a payload must itself be null, as read_unit checks.
    auto r = has_payload ? payload(*variant, inner) : inner.read_unit();
    if (!r) return fail(std::move(r.error()));
    return *variant;
  }

  // There is nothing left to consume, since the value is already parsed. read_value returns a copy
  // of the held value, and fix leaves errors as they are because a Value has no position to add.
  JResult<void> skip() override { return {}; }
  JResult<Value> read_value() override { return value_; }
  Error fix(Error error) override { return error; }

 private:
  bool is_null() const { return std::holds_alternative<Value::Null>(value_.variant()); }

  // Exactly `count` of `items`: fewer is "invalid length" against
  // `expected()`, more is "invalid length" against the count.
  template <class Element, class Expected>
  static JResult<void> read_elements(const Value::Array& items, std::size_t count,
                                     const Element& element, const Expected& expected) {
    // With count 3 and 2 items, items 0 and 1 are read and the call then fails at i 2 with invalid
    // length 2. With count 2 and 3 items, both are read and the call then fails with length 3.
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= items.size()) return fail(Error::invalid_length(i, expected()));
      ValueDeserializer inner(items[i]);
      if (auto r = element(i, inner); !r) return r;
    }
    if (items.size() > count) {
      return fail(Error::invalid_length(items.size(), in_seq_expectation(count)));
    }
    return {};
  }

  const Value& value_;
};

}  // namespace

std::unique_ptr<Deserializer> value_deserializer(const Value& value) {
  return std::make_unique<ValueDeserializer>(value);
}

}  // namespace support::json
