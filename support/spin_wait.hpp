#pragma once

// A short busy wait before a thread sleeps: a hand-off between threads that
// comes within microseconds then costs no futex wake-up on either side.

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace support {

// How long a waiting thread spins before it sleeps.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until `ready()` or until `limit` has passed; the last answer of
// `ready()`.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds limit = kSpinBeforeSleep) {
  if (ready()) return true;
  if (limit.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      cpu_relax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace support
