#pragma once

// Schemas: a record's field names and members written once, as a table of
// {name, member}, and its reader, writer and diagnostic form made from that
// table. Members are matched by name, never by their place in the table;
// the order of the table is only the order written, the order of the array
// form and the order in which missing fields are named.
//
//   constexpr auto kPoint = json::record<Point>("Point",            //
//       json::field("x", &Point::x),                                //
//       json::field("y", &Point::y, json::Presence::Omittable));
//   json::read_record(in, kPoint, point);    // {"y":2,"x":1} or [1,2]
//   json::write_record(out, kPoint, point);  // {"x":1,"y":2}
//   json::debug_record(kPoint, point);       // Point { x: 1, y: Some(2) }
//
// Enumerations have a table of {value, text, diagnostic name}, tuple
// structs a list of members and tagged unions a table of {name,
// alternative}, used the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/debug_text.hpp"
#include "support/json/deserializer.hpp"
#include "support/json/value.hpp"
#include "support/json/value_reader.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// ---------------------------------------------------------------------------
// Member values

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
  // order of the UTF-8 texts (and of std::map's own order).
  static std::map<std::string_view, const T*> sorted(const Map& values) {
    std::map<std::string_view, const T*> out;
    for (const auto& [name, value] : values) out.emplace(name, &value);
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : NamedCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : NamedCodec<std::unordered_map<std::string, T>> {
};

// ---------------------------------------------------------------------------
// Records

enum class Presence {
  Required,   // must be given; always written
  Optional,   // may be missing, then left as it is; always written (null when absent)
  Omittable,  // may be missing; written only when set (an optional with a value, a true flag)
};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  Presence presence = Presence::Required;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member,
                            Presence presence = Presence::Required) {
  return {name, member, presence};
}

// The members of a nested record, given in the enclosing object itself. The
// enclosing reader sets aside the members it does not know and reads them as
// the nested record at its closing brace; `name` is the member's name in the
// diagnostic form.
template <class R, class M, class Schema>
struct Flattened {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  const Schema* schema;
};

template <class R, class M, class Schema>
constexpr Flattened<R, M, Schema> flatten(std::string_view name, M R::*member,
                                          const Schema& schema) {
  return {name, member, &schema};
}

namespace schema_detail {

template <class F>
struct IsFlattened : std::false_type {};
template <class R, class M, class S>
struct IsFlattened<Flattened<R, M, S>> : std::true_type {};

template <class M>
bool is_set(const M&) {
  return true;
}
template <class M>
bool is_set(const std::optional<M>& value) {
  return value.has_value();
}
inline bool is_set(bool value) { return value; }

}  // namespace schema_detail

template <class R, class... F>
struct RecordSchema {
  static constexpr std::size_t kFlattened = (schema_detail::IsFlattened<F>::value + ... + 0);
  static constexpr std::size_t kFields = sizeof...(F) - kFlattened;
  static_assert(kFlattened <= 1, "at most one flattened member");

  std::string_view name;
  std::tuple<F...> fields;
  std::array<FieldSpec, kFields> specs{};

  constexpr RecordSchema(std::string_view record_name, F... f) : name(record_name), fields(f...) {
    std::size_t i = 0;
    std::apply(
        [&](const auto&... each) {
          (
              [&](const auto& one) {
                if constexpr (!schema_detail::IsFlattened<std::decay_t<decltype(one)>>::value) {
                  specs[i++] = FieldSpec{one.name, one.presence != Presence::Required};
                }
              }(each),
              ...);
        },
        fields);
  }

  // A record with a flattened member has no array form.
  RecordSpec spec() const { return RecordSpec{name, specs, kFlattened == 0}; }

  template <class Fn>
  void for_each(Fn&& fn) const {
    std::apply([&](const auto&... each) { (fn(each), ...); }, fields);
  }
};

template <class R, class... F>
constexpr RecordSchema<R, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Record, R> && ...), "fields of another record");
  return RecordSchema<R, F...>(name, fields...);
}

// Reads `out` in place, in object form or, without a flattened member, in
// array form.
template <class R, class... F>
JResult<void> read_record(Deserializer& in, const RecordSchema<R, F...>& schema, R& out) {
  const RecordSpec spec = schema.spec();
  const FieldFn read_field = [&](std::size_t index, Deserializer& value) -> JResult<void> {
    JResult<void> result;
    std::size_t k = 0;
    schema.for_each([&](const auto& one) {
      using One = std::decay_t<decltype(one)>;
      if constexpr (!schema_detail::IsFlattened<One>::value) {
        if (k++ == index) result = Codec<typename One::Member>::read(value, out.*one.member);
      }
    });
    return result;
  };
  if constexpr (RecordSchema<R, F...>::kFlattened == 0) {
    return in.read_record(spec, read_field);
  } else {
    Value::Object set_aside;
    const MemberFn unknown = [&](std::string key, Deserializer& member) -> JResult<void> {
      auto whole = member.read_value();
      if (!whole) return fail(std::move(whole.error()));
      set_aside.emplace_back(std::move(key), std::move(*whole));
      return {};
    };
    const EndFn at_end = [&]() -> JResult<void> {
      JResult<void> result;
      schema.for_each([&](const auto& one) {
        using One = std::decay_t<decltype(one)>;
        if constexpr (schema_detail::IsFlattened<One>::value) {
          const Value members = Value::object(std::move(set_aside));
          auto nested = value_deserializer(members);
          result = read_record(*nested, *one.schema, out.*one.member);
        }
      });
      return result;
    };
    return in.read_record(spec, read_field, &unknown, &at_end);
  }
}

// The members alone, for writing them into an object opened by the caller.
template <class R, class... F>
void write_members(Writer& out, const RecordSchema<R, F...>& schema, const R& value) {
  schema.for_each([&](const auto& one) {
    using One = std::decay_t<decltype(one)>;
    const auto& member = value.*one.member;
    if constexpr (schema_detail::IsFlattened<One>::value) {
      write_members(out, *one.schema, member);
    } else {
      if (one.presence == Presence::Omittable && !schema_detail::is_set(member)) return;
      out.key(one.name);
      Codec<typename One::Member>::write(out, member);
    }
  });
}

template <class R, class... F>
void write_record(Writer& out, const RecordSchema<R, F...>& schema, const R& value) {
  out.begin_object();
  write_members(out, schema, value);
  out.end_object();
}

// Name { field: value, .. }, every member in the table's order.
template <class R, class... F>
DebugNode debug_record(const RecordSchema<R, F...>& schema, const R& value) {
  DebugNode out = DebugNode::record(std::string(schema.name));
  schema.for_each([&](const auto& one) {
    using One = std::decay_t<decltype(one)>;
    out.field(std::string(one.name), Codec<typename One::Member>::debug(value.*one.member));
  });
  return out;
}

// ---------------------------------------------------------------------------
// Tuple structs: an array of exactly the members, in order.

template <class R, class... M>
struct TupleSchema {
  std::string_view name;
  std::tuple<M R::*...> members;
};

template <class R, class... M>
constexpr TupleSchema<R, M...> tuple_struct(std::string_view name, M R::*... members) {
  return {name, {members...}};
}

template <class R, class... M>
JResult<void> read_tuple(Deserializer& in, const TupleSchema<R, M...>& schema, R& out) {
  const std::string expected = "tuple struct " + std::string(schema.name);
  std::size_t index = 0;
  return in.read_tuple(expected, sizeof...(M), [&](Deserializer& element) -> JResult<void> {
    JResult<void> result;
    std::size_t k = 0;
    std::apply(
        [&](auto... member) {
          (
              [&](auto one) {
                using Member = std::decay_t<decltype(out.*one)>;
                if (k++ == index) result = Codec<Member>::read(element, out.*one);
              }(member),
              ...);
        },
        schema.members);
    ++index;
    return result;
  });
}

template <class R, class... M>
void write_tuple(Writer& out, const TupleSchema<R, M...>& schema, const R& value) {
  out.begin_array();
  std::apply([&](auto... member) { (Codec<M>::write(out, value.*member), ...); }, schema.members);
  out.end_array();
}

// Name(a, b, c)
template <class R, class... M>
DebugNode debug_tuple(const TupleSchema<R, M...>& schema, const R& value) {
  DebugNode out = DebugNode::tuple(std::string(schema.name));
  std::apply([&](auto... member) { (out.add(Codec<M>::debug(value.*member)), ...); },
             schema.members);
  return out;
}

// ---------------------------------------------------------------------------
// Enumerations

template <class E>
struct EnumEntry {
  E value;
  std::string_view text;        // the JSON and command-line text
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

// ---------------------------------------------------------------------------
// Tagged unions: a std::variant written as "Name" for an alternative
// without payload and {"Name":payload} for one that holds one member.

template <class A>
struct Unit {
  using Alternative = A;
  std::string_view name;
};

template <class A, class P>
struct Newtype {
  using Alternative = A;
  using Payload = P;
  std::string_view name;
  P A::*payload;
};

template <class A>
constexpr Unit<A> unit(std::string_view name) {
  return {name};
}

template <class A, class P>
constexpr Newtype<A, P> newtype(std::string_view name, P A::*payload) {
  return {name, payload};
}

namespace schema_detail {

template <class T>
struct IsUnit : std::false_type {};
template <class A>
struct IsUnit<Unit<A>> : std::true_type {};

}  // namespace schema_detail

template <class... Alt>
struct TaggedSchema {
  std::string_view name;
  std::tuple<Alt...> alternatives;
  std::array<VariantSpec, sizeof...(Alt)> variants{};

  constexpr TaggedSchema(std::string_view union_name, Alt... alt)
      : name(union_name), alternatives(alt...) {
    std::size_t i = 0;
    ((variants[i++] = VariantSpec{alt.name, !schema_detail::IsUnit<Alt>::value}), ...);
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    std::apply([&](const auto&... each) { (fn(each), ...); }, alternatives);
  }

  template <class Variant>
  JResult<void> read(Deserializer& in, Variant& out) const {
    static_assert(std::variant_size_v<Variant> == sizeof...(Alt), "an alternative without a name");
    auto index =
        in.read_enum(EnumSpec{name, variants}, [&](std::size_t variant, Deserializer& payload) {
          JResult<void> result;
          std::size_t k = 0;
          for_each([&](const auto& one) {
            using One = std::decay_t<decltype(one)>;
            if constexpr (!schema_detail::IsUnit<One>::value) {
              if (k == variant) {
                typename One::Alternative alternative{};
                result = Codec<typename One::Payload>::read(payload, alternative.*one.payload);
                if (result) out = std::move(alternative);
              }
            }
            ++k;
          });
          return result;
        });
    if (!index) return fail(std::move(index.error()));
    std::size_t k = 0;
    for_each([&](const auto& one) {
      using One = std::decay_t<decltype(one)>;
      if constexpr (schema_detail::IsUnit<One>::value) {
        if (k == *index) out = typename One::Alternative{};
      }
      ++k;
    });
    return {};
  }

  template <class Variant>
  void write(Writer& out, const Variant& value) const {
    std::visit(
        [&](const auto& alternative) {
          using A = std::decay_t<decltype(alternative)>;
          for_each([&](const auto& one) {
            using One = std::decay_t<decltype(one)>;
            if constexpr (std::is_same_v<typename One::Alternative, A>) {
              if constexpr (schema_detail::IsUnit<One>::value) {
                out.string(one.name);
              } else {
                out.begin_object().key(one.name);
                Codec<typename One::Payload>::write(out, alternative.*one.payload);
                out.end_object();
              }
            }
          });
        },
        value);
  }
};

template <class... Alt>
constexpr TaggedSchema<Alt...> tagged(std::string_view name, Alt... alternatives) {
  return TaggedSchema<Alt...>(name, alternatives...);
}

}  // namespace support::json
