/*
 * Maps a std::variant to and from JSON through one table of alternatives. read asks the
 * deserializer's read_enum for the position of the named entry in this table. Payload alternatives
 * are filled inside read_enum's callback, and unit alternatives are filled after it returns. write
 * visits the alternative the variant holds and writes the table entry declared for that type.
 */
#pragma once

// Tagged unions: a std::variant written as "Name" for an alternative
// without payload and {"Name":payload} for one that holds one member, from
// one table of {name, alternative}; each alternative is found by its type.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/json/codec.hpp"
#include "support/json/deserializer.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// A table entry for an alternative with no payload: on read it is default-constructed and assigned
// to the variant.
template <class A>
struct Unit {
  using Alternative = A;
  std::string_view name;
};

// A table entry whose one member `payload` carries the JSON value; on read, the other members of A
// keep their default-constructed values.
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
  // Filled in table order, so the index read_enum returns is a position in this table.
  std::array<VariantSpec, sizeof...(Alt)> variants{};

  constexpr TaggedSchema(std::string_view union_name, Alt... alt)
      : name(union_name), alternatives(alt...) {
    // The comma fold runs left to right, so variants[i] describes the i-th alternative given to
    // the constructor.
    std::size_t i = 0;
    ((variants[i++] = VariantSpec{alt.name, !schema_detail::IsUnit<Alt>::value}), ...);
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    std::apply([&](const auto&... each) { (fn(each), ...); }, alternatives);
  }

  template <class Variant>
  JResult<void> read(Deserializer& in, Variant& out) const {
    // Only the counts are compared here; each entry's Alternative must also be assignable to the
    // variant for the assignments below to compile.
    static_assert(std::variant_size_v<Variant> == sizeof...(Alt), "an alternative without a name");
    auto index =
        in.read_enum(EnumSpec{name, variants}, [&](std::size_t variant, Deserializer& payload) {
          JResult<void> result;
          std::size_t k = 0;
          for_each([&](const auto& one) {
            using One = std::decay_t<decltype(one)>;
            if constexpr (!schema_detail::IsUnit<One>::value) {
              // k also counts unit entries, so it matches the index in variants. Only the entry at
              // that index reads, into a fresh alternative that is assigned to out only when its
              // payload read succeeded, so a failed payload leaves out as it was.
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
    // An error from read_enum is passed on unchanged.
    if (!index) return fail(std::move(index.error()));
    std::size_t k = 0;
    for_each([&](const auto& one) {
      using One = std::decay_t<decltype(one)>;
      if constexpr (schema_detail::IsUnit<One>::value) {
        // A unit alternative is assigned only here, after read_enum. For a payload alternative,
        // out was already set in the callback, and this loop assigns nothing.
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
            // Entries whose Alternative is not the held type are dropped at compile time, so only
            // matching entries write anything.
            if constexpr (std::is_same_v<typename One::Alternative, A>) {
              if constexpr (schema_detail::IsUnit<One>::value) {
                out.string(one.name);
              } else {
                // Written as {"Name":payload}: one key, then the payload through its own codec.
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
