#pragma once

// The interface every record of the system is read through. Two
// implementations: one over JSON text (with line and column positions, see
// text_reader.hpp) and one over an already parsed `Value` (for members that
// were set aside and read later, see value_reader.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/json/error.hpp"
#include "support/json/value.hpp"

namespace support::json {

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

}  // namespace support::json
