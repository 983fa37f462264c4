/*
 * Wraps a non-blocking eventfd: wake() adds one to its counter, which makes the descriptor
 * readable, and drain() reads the whole counter back to zero.
 */
#include "support/os/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace support::os {

Result<WakeFd, int> WakeFd::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(errno);
  return WakeFd(UniqueFd(fd));
}

void WakeFd::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::drain() const {
  std::uint64_t count = 0;
  // One read takes every pending wake-up at once, however many wake() calls came before.
  [[maybe_unused]] const auto got = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace support::os
