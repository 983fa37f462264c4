#pragma once

#include <string_view>

namespace support {

// A broken internal invariant is a programming error: prints `message` and a
// newline on standard error and aborts.
[[noreturn]] void broken_invariant(std::string_view message);

// For code the program cannot reach: prints "internal error: entered
// unreachable code" and aborts.
[[noreturn]] void unreachable();

}  // namespace support
