#pragma once

// Descriptor I/O through the OS layer. Every call interrupted by a signal
// (EINTR) is made again; any other failure is the call's errno as an
// IoError.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace support::os {

// Makes `call` (a call returning -1 with errno set on failure) again while
// it fails with EINTR.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// `openat` with O_CLOEXEC added.
Result<UniqueFd, IoError> open_at(int dir_fd, const char* path, int flags, unsigned mode = 0);

// One `read`: how many bytes it gave, 0 at the end.
Result<std::size_t, IoError> read_some(int fd, char* data, std::size_t size);
// One `pread` at `offset`.
Result<std::size_t, IoError> pread_some(int fd, char* data, std::size_t size, off_t offset);

// Appends what `fd` gives, in reads of `chunk` bytes, until its end or until
// `out` holds at least `limit` bytes. On failure `out` keeps what was read.
Result<void, IoError> read_up_to(int fd, std::string& out, std::size_t limit,
                                 std::size_t chunk = 4096);

// Writes every byte, continuing after short writes; a write that accepts
// nothing is WriteZero "failed to write whole buffer".
Result<void, IoError> write_all(int fd, const char* data, std::size_t size);
inline Result<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

Result<void, IoError> fsync_fd(int fd);

// Closes `fd` and reports a failure; EINTR counts as closed, as the
// descriptor is gone then too.
Result<void, IoError> close_checked(UniqueFd fd);

}  // namespace support::os
