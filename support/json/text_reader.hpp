#pragma once

// The reader over JSON text: positions are "line L column C" of the byte
// where the reader stopped; containers nest at most 127 deep.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "support/json/deserializer.hpp"
#include "support/json/error.hpp"
#include "support/json/value.hpp"

namespace support::json {

// Reads one value from JSON text. `read` is given the deserializer; after it
// only JSON white space may follow ("trailing characters" otherwise).
JResult<void> read_text(std::string_view text,
                        const std::function<JResult<void>(Deserializer&)>& read);

template <class T>
JResult<T> from_text(std::string_view text, const std::function<JResult<T>(Deserializer&)>& read) {
  std::optional<T> out;
  auto done = read_text(text, [&](Deserializer& de) -> JResult<void> {
    auto value = read(de);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return std::move(*out);
}

// Parses a whole JSON text into a Value.
JResult<Value> parse(std::string_view text);

}  // namespace support::json
