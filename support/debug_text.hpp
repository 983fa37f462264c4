#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// Text in double quotes with quotes, backslashes, control characters and
// characters that are not printable escaped (\n, \t, \r, \0, \u{..}).
// Bytes that are not valid UTF-8 become U+FFFD, shown as is.
std::string debug_str(std::string_view text);

// A path in double quotes, escaped like debug_str, but each byte that is not
// valid UTF-8 is written as \x and two upper-case hexadecimal digits.
std::string debug_path(std::string_view path_bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes the next scalar value at `pos`; invalid sequences yield nullopt and
// advance by the length of the maximal invalid prefix (at least one byte).
std::optional<char32_t> next_utf8(std::string_view bytes, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// A diagnostic form as a tree, so one description renders both compactly
// ("Name { a: 1 }") and in the alternate multi-line form.
struct DebugNode {
  enum class Kind { Leaf, Struct, Tuple, List, Map };
  Kind kind = Kind::Leaf;
  std::string text;  // leaf text, or the struct/tuple name
  std::vector<std::pair<std::string, DebugNode>> items;

  static DebugNode leaf(std::string text) { return {Kind::Leaf, std::move(text), {}}; }
  static DebugNode string(std::string_view text) { return leaf(debug_str(text)); }
  static DebugNode record(std::string name) { return {Kind::Struct, std::move(name), {}}; }
  static DebugNode tuple(std::string name) { return {Kind::Tuple, std::move(name), {}}; }
  static DebugNode list() { return {Kind::List, {}, {}}; }
  static DebugNode map() { return {Kind::Map, {}, {}}; }
  template <class T>
  static DebugNode optional(const std::optional<T>& value, DebugNode (*inner)(const T&)) {
    if (!value) return leaf("None");
    return tuple("Some").add(inner(*value));
  }

  DebugNode& field(std::string name, DebugNode value) {
    items.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  DebugNode& add(DebugNode value) {
    items.emplace_back(std::string(), std::move(value));
    return *this;
  }
  DebugNode&& with(std::string name, DebugNode value) && {
    field(std::move(name), std::move(value));
    return std::move(*this);
  }
  DebugNode&& push(DebugNode value) && {
    add(std::move(value));
    return std::move(*this);
  }

  std::string render(bool alternate = false) const;
};

}  // namespace support
