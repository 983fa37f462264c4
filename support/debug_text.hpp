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
  // A named field or an unnamed element. Not a std::pair: clang cannot
  // instantiate std::pair of a type that is still being defined.
  struct Item;

  Kind kind = Kind::Leaf;
  std::string text;  // leaf text, or the struct/tuple name
  std::vector<Item> items;

  static DebugNode leaf(std::string text);
  static DebugNode string(std::string_view text);
  static DebugNode record(std::string name);
  static DebugNode tuple(std::string name);
  static DebugNode list();
  static DebugNode map();
  template <class T>
  static DebugNode optional(const std::optional<T>& value, DebugNode (*inner)(const T&));

  DebugNode& field(std::string name, DebugNode value);
  DebugNode& add(DebugNode value);
  DebugNode&& with(std::string name, DebugNode value) &&;
  DebugNode&& push(DebugNode value) &&;

  std::string render(bool alternate = false) const;
};

struct DebugNode::Item {
  std::string name;
  DebugNode value;
};

inline DebugNode DebugNode::leaf(std::string text) { return {Kind::Leaf, std::move(text), {}}; }
inline DebugNode DebugNode::string(std::string_view text) { return leaf(debug_str(text)); }
inline DebugNode DebugNode::record(std::string name) { return {Kind::Struct, std::move(name), {}}; }
inline DebugNode DebugNode::tuple(std::string name) { return {Kind::Tuple, std::move(name), {}}; }
inline DebugNode DebugNode::list() { return {Kind::List, {}, {}}; }
inline DebugNode DebugNode::map() { return {Kind::Map, {}, {}}; }

template <class T>
DebugNode DebugNode::optional(const std::optional<T>& value, DebugNode (*inner)(const T&)) {
  if (!value) return leaf("None");
  return tuple("Some").add(inner(*value));
}

inline DebugNode& DebugNode::field(std::string name, DebugNode value) {
  items.push_back(Item{std::move(name), std::move(value)});
  return *this;
}
inline DebugNode& DebugNode::add(DebugNode value) {
  items.push_back(Item{std::string(), std::move(value)});
  return *this;
}
inline DebugNode&& DebugNode::with(std::string name, DebugNode value) && {
  field(std::move(name), std::move(value));
  return std::move(*this);
}
inline DebugNode&& DebugNode::push(DebugNode value) && {
  add(std::move(value));
  return std::move(*this);
}

}  // namespace support
