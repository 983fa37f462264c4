#pragma once

// How one member's value is read, written and shown: numbers, flags,
// strings, optional values, lists and objects keyed by name, and through
// `read_json`, `write_json` and `debug_node` any type of the system.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/debug_text.hpp"
#include "support/json/deserializer.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// How one member's value is read, written and shown. A type of the system
// brings its own `read_json`, `write_json` and `debug_node`, found by
// argument-dependent lookup; each is needed only where it is used.
template <class T>
struct Codec {
  static JResult<void> read(Deserializer& in, T& out) { return read_json(in, out); }
  static void write(Writer& out, const T& value) { write_json(out, value); }
  static DebugNode debug(const T& value) { return debug_node(value); }
};

namespace schema_detail {

template <class T>
JResult<void> store(JResult<T> value, T& out) {
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace schema_detail

template <>
struct Codec<std::uint32_t> {
  static JResult<void> read(Deserializer& in, std::uint32_t& out) {
    return schema_detail::store(in.read_u32(), out);
  }
  static void write(Writer& out, std::uint32_t value) { out.unsigned_number(value); }
  static DebugNode debug(std::uint32_t value) { return DebugNode::leaf(std::to_string(value)); }
};

template <>
struct Codec<std::uint64_t> {
  static JResult<void> read(Deserializer& in, std::uint64_t& out) {
    return schema_detail::store(in.read_u64(), out);
  }
  static void write(Writer& out, std::uint64_t value) { out.unsigned_number(value); }
  static DebugNode debug(std::uint64_t value) { return DebugNode::leaf(std::to_string(value)); }
};

template <>
struct Codec<bool> {
  static JResult<void> read(Deserializer& in, bool& out) {
    return schema_detail::store(in.read_bool(), out);
  }
  static void write(Writer& out, bool value) { out.boolean(value); }
  static DebugNode debug(bool value) { return DebugNode::leaf(value ? "true" : "false"); }
};

template <>
struct Codec<std::string> {
  static JResult<void> read(Deserializer& in, std::string& out) {
    return schema_detail::store(in.read_string(), out);
  }
  static void write(Writer& out, const std::string& value) { out.string(value); }
  static DebugNode debug(const std::string& value) { return DebugNode::string(value); }
};

// null for absent: "None" or "Some(inner)".
template <class T>
struct Codec<std::optional<T>> {
  static JResult<void> read(Deserializer& in, std::optional<T>& out) {
    auto is_null = in.read_null();
    if (!is_null) return fail(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto r = Codec<T>::read(in, value); !r) return r;
    out = std::move(value);
    return {};
  }
  static void write(Writer& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out.null();
    }
  }
  static DebugNode debug(const std::optional<T>& value) {
    if (!value) return DebugNode::leaf("None");
    return DebugNode::tuple("Some").push(Codec<T>::debug(*value));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static JResult<void> read(Deserializer& in, std::vector<T>& out) {
    out.clear();
    return in.read_seq([&](Deserializer& element) -> JResult<void> {
      T item{};
      if (auto r = Codec<T>::read(element, item); !r) return r;
      out.push_back(std::move(item));
      return {};
    });
  }
  static void write(Writer& out, const std::vector<T>& values) {
    out.begin_array();
    for (const auto& v : values) Codec<T>::write(out, v);
    out.end_array();
  }
  static DebugNode debug(const std::vector<T>& values) {
    DebugNode out = DebugNode::list();
    for (const auto& v : values) out.add(Codec<T>::debug(v));
    return out;
  }
};

// An object keyed by name: a name given twice keeps the later value; written
// in the order of the names' UTF-8 bytes.
template <class Map>
struct NamedCodec {
  using T = typename Map::mapped_type;
  static JResult<void> read(Deserializer& in, Map& out) {
    out.clear();
    return in.read_map([&](std::string name, Deserializer& member) -> JResult<void> {
      T value{};
      if (auto r = Codec<T>::read(member, value); !r) return r;
      out.insert_or_assign(std::move(name), std::move(value));
      return {};
    });
  }
  static void write(Writer& out, const Map& values) {
    out.begin_object();
    for (const auto& [name, value] : sorted(values)) {
      out.key(name);
      Codec<T>::write(out, *value);
    }
    out.end_object();
  }
  static DebugNode debug(const Map& values) {
    DebugNode out = DebugNode::map();
    for (const auto& [name, value] : sorted(values)) {
      out.field(debug_str(name), Codec<T>::debug(*value));
    }
    return out;
  }

 private:
  // std::string_view compares its bytes as unsigned values, which is the
  // order of the UTF-8 texts (and of std::map's own order). The names of a
  // map are unique, so a sorted vector gives the same order as a std::map,
  // without a node per name.
  static std::vector<std::pair<std::string_view, const T*>> sorted(const Map& values) {
    std::vector<std::pair<std::string_view, const T*>> out;
    out.reserve(values.size());
    for (const auto& [name, value] : values) out.emplace_back(name, &value);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : NamedCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : NamedCodec<std::unordered_map<std::string, T>> {
};
}  // namespace support::json
