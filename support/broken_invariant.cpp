#include "support/broken_invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace support {

// No allocation: this also reports running out of memory.
void broken_invariant(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void unreachable() { broken_invariant("internal error: entered unreachable code"); }

}  // namespace support
