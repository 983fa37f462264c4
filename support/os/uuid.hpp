#pragma once

// Random identifiers from libuuid.

#include <string>

namespace support::os {

// A random (version 4) UUID in its hyphenated lower-case form,
// 8-4-4-4-12 hexadecimal digits.
std::string random_uuid();

}  // namespace support::os
