#pragma once

// Enumerations named by text: one table of {value, text, diagnostic name}
// for parsing, writing and the diagnostic form, looked up by value.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/debug_text.hpp"
#include "support/json/deserializer.hpp"
#include "support/json/writer.hpp"

namespace support::json {

template <class E>
struct EnumEntry {
  E value;
  std::string_view text;             // the JSON and command-line text
  std::string_view debug_name = {};  // the diagnostic form; the text when empty
};

[[noreturn]] void missing_enum_entry(std::string_view enumeration);

// An enumeration named by text. Every variant has no payload unless
// `with_payload`, then every variant has one (the caller reads it).
template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<EnumEntry<E>, N> entries{};
  std::array<VariantSpec, N> variants{};

  constexpr EnumTable(std::string_view enum_name, const EnumEntry<E> (&list)[N],
                      bool with_payload = false)
      : name(enum_name) {
    for (std::size_t i = 0; i < N; ++i) {
      entries[i] = list[i];
      variants[i] = VariantSpec{list[i].text, with_payload};
    }
  }

  EnumSpec spec() const { return EnumSpec{name, variants}; }

  const EnumEntry<E>& entry(E value) const {
    for (const auto& e : entries) {
      if (e.value == value) return e;
    }
    missing_enum_entry(name);
  }
  std::string_view text(E value) const { return entry(value).text; }
  std::string_view debug_name(E value) const {
    const auto& e = entry(value);
    return e.debug_name.empty() ? e.text : e.debug_name;
  }
  // The whole text, case-sensitive.
  std::optional<E> parse(std::string_view text) const {
    for (const auto& e : entries) {
      if (e.text == text) return e.value;
    }
    return std::nullopt;
  }

  // Externally tagged: "text" or {"text":null}.
  JResult<void> read(Deserializer& in, E& out) const {
    auto index =
        in.read_enum(spec(), [](std::size_t, Deserializer&) -> JResult<void> { return {}; });
    if (!index) return fail(std::move(index.error()));
    out = entries[*index].value;
    return {};
  }
  // A string only; another text is an invalid value against `expected`.
  JResult<void> read_text(Deserializer& in, E& out, std::string_view expected) const {
    auto text = in.read_string_expecting(expected);
    if (!text) return fail(std::move(text.error()));
    auto value = parse(*text);
    if (!value) {
      return fail(in.fix(Error::invalid_value(Unexpected::string_of(std::move(*text)), expected)));
    }
    out = *value;
    return {};
  }
  void write(Writer& out, E value) const { out.string(text(value)); }
  DebugNode debug(E value) const { return DebugNode::leaf(std::string(debug_name(value))); }
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> enumeration(std::string_view name, const EnumEntry<E> (&entries)[N]) {
  return EnumTable<E, N>(name, entries);
}
}  // namespace support::json
