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
// Tuple structs have a list of members, used the same way; enumerations and
// tagged unions have tables of their own (enum_table.hpp, tagged.hpp).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/debug_text.hpp"
#include "support/json/codec.hpp"
#include "support/json/deserializer.hpp"
#include "support/json/value.hpp"
#include "support/json/value_reader.hpp"
#include "support/json/writer.hpp"

namespace support::json {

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
}  // namespace support::json
