#pragma once

// The reader over a parsed `Value`, for members that were set aside and are
// read later. It reads what the text reader reads; its errors carry no
// position.

#include <memory>

#include "support/json/deserializer.hpp"
#include "support/json/value.hpp"

namespace support::json {

// The deserializer keeps a reference: `value` must outlive it.
std::unique_ptr<Deserializer> value_deserializer(const Value& value);

}  // namespace support::json
