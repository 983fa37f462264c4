/*
 * Builds the DebugNode pieces that other diagnostic forms share. The optional and list overloads
 * without a mapper fall back to whichever debug_node overload applies to T, found when they are
 * instantiated.
 */
#pragma once

// Diagnostic nodes shared by the data model's sources: numbers, flags,
// optional values and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/debug_text.hpp"

namespace updater_client::detail {

using support::DebugNode;

inline DebugNode number_node(std::uint64_t value) { return DebugNode::leaf(std::to_string(value)); }
inline DebugNode bool_node(bool value) { return DebugNode::leaf(value ? "true" : "false"); }

// "None" or "Some(inner)".
template <class T, class F>
DebugNode optional_node(const std::optional<T>& value, F&& inner) {
  // An empty optional gives the leaf None; a value gives Some with exactly one child.
  if (!value) return DebugNode::leaf("None");
  return DebugNode::tuple("Some").push(inner(*value));
}

template <class T>
DebugNode optional_node(const std::optional<T>& value) {
  return optional_node(value, [](const T& v) { return debug_node(v); });
}

template <class T, class F>
DebugNode list_node(const std::vector<T>& values, F&& inner) {
  DebugNode out = DebugNode::list();
  // Elements are added in vector order, and an empty vector gives an empty list node.
  for (const auto& v : values) out.add(inner(v));
  return out;
}

template <class T>
DebugNode list_node(const std::vector<T>& values) {
  return list_node(values, [](const T& v) { return debug_node(v); });
}

}  // namespace updater_client::detail
