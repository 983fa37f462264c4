#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/broken_invariant.hpp"

namespace support {

// The base of a type that is one of several alternatives: constructed from
// any of them, asked which one it holds and for its value. The derived type
// adds its own constructors, factories and texts.
//
// The alternatives must be complete where the base is named, so a type that
// declares them as nested types does so in a base of its own (FooAlternatives)
// that it also derives from, which keeps Foo::Alternative valid.
template <class... Alternatives>
class TaggedUnion {
 public:
  using Variant = std::variant<Alternatives...>;

  template <class V>
  static constexpr bool is_alternative = (std::same_as<V, Alternatives> || ...);

  TaggedUnion() = default;
  template <class A>
  requires is_alternative<std::remove_cvref_t<A>> TaggedUnion(A&& alternative)
      : value_(std::forward<A>(alternative)) {}

  const Variant& value() const& { return value_; }
  Variant& value() & { return value_; }
  Variant&& value() && { return std::move(value_); }
  std::size_t index() const { return value_.index(); }

  template <class V>
  requires is_alternative<V>
  bool is() const { return std::holds_alternative<V>(value_); }

  // The held alternative, which must be V.
  template <class V>
  requires is_alternative<V>
  const V& get() const& { return *checked<V>(&value_); }
  template <class V>
  requires is_alternative<V> V& get() & { return *checked<V>(&value_); }
  template <class V>
  requires is_alternative<V> V && get() && {
    return std::move(*checked<V>(&value_));
  }

  // The held alternative if it is V, else null.
  template <class V>
  requires is_alternative<V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  template <class V>
  requires is_alternative<V> V* get_if() { return std::get_if<V>(&value_); }

  template <class F>
  decltype(auto) visit(F&& visitor) const& {
    return std::visit(std::forward<F>(visitor), value_);
  }
  template <class F>
  decltype(auto) visit(F&& visitor) & {
    return std::visit(std::forward<F>(visitor), value_);
  }
  template <class F>
  decltype(auto) visit(F&& visitor) && {
    return std::visit(std::forward<F>(visitor), std::move(value_));
  }

  bool operator==(const TaggedUnion&) const = default;

 private:
  template <class V, class P>
  static auto* checked(P* value) {
    auto* held = std::get_if<V>(value);
    if (held == nullptr) broken_invariant("invariant: a tagged union holds another alternative");
    return held;
  }

  Variant value_;
};

}  // namespace support
