#pragma once

#include <tl/expected.hpp>

namespace support {

// Every fallible operation returns a value or its component's error value.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

template <class E>
tl::unexpected<std::decay_t<E>> fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace support
