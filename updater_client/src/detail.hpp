#pragma once

// Small helpers shared by the data model's sources: reading and writing
// lists and optional values, and diagnostic nodes for numbers and options.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/debug_text.hpp"
#include "support/json.hpp"

namespace updater_client::detail {

using support::DebugNode;
using support::json::Deserializer;
using support::json::JResult;

inline DebugNode number_node(std::uint64_t value) { return DebugNode::leaf(std::to_string(value)); }
inline DebugNode bool_node(bool value) { return DebugNode::leaf(value ? "true" : "false"); }

// "None" or "Some(inner)".
template <class T, class F>
DebugNode optional_node(const std::optional<T>& value, F&& inner) {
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
  for (const auto& v : values) out.add(inner(v));
  return out;
}

template <class T>
DebugNode list_node(const std::vector<T>& values) {
  return list_node(values, [](const T& v) { return debug_node(v); });
}

// Reads a JSON array with `read_one(de, element)` for each element.
template <class T, class F>
JResult<void> read_list(Deserializer& in, std::vector<T>& out, F&& read_one) {
  out.clear();
  return in.read_seq([&](Deserializer& element) -> JResult<void> {
    T item{};
    if (auto r = read_one(element, item); !r) return r;
    out.push_back(std::move(item));
    return {};
  });
}

// null (absent) or a value read by `read_one(de, value)`.
template <class T, class F>
JResult<void> read_nullable(Deserializer& in, std::optional<T>& out, F&& read_one) {
  auto is_null = in.read_null();
  if (!is_null) return support::fail(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_one(in, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
JResult<void> assign(JResult<T> value, T& out) {
  if (!value) return support::fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace updater_client::detail
