#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace support {

// Every fallible operation returns a value or its component's error value.
// A tl::expected that the compiler does not let a caller drop: a failure is
// handled, passed on, or dropped on purpose with ignore_error.
template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  // What tl::expected's own members (map, map_error, ...) return.
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};

// tl::expected compares an expected with a value as well, which makes two
// Results ambiguous without this one.
template <class T, class E, class U, class F>
constexpr bool operator==(const Result<T, E>& lhs, const Result<U, F>& rhs) {
  return static_cast<const tl::expected<T, E>&>(lhs) == static_cast<const tl::expected<U, F>&>(rhs);
}

// Drops a Result on purpose; `why` says why its failure does not matter.
template <class T, class E>
constexpr void ignore_error(const Result<T, E>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

using tl::unexpected;

template <class E>
tl::unexpected<std::decay_t<E>> fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace support
