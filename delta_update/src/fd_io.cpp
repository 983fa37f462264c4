/*
 * Descriptor helpers: an owning descriptor, an openat that adds O_CLOEXEC and retries EINTR, a
 * loop that writes a whole buffer, and a writer that gathers small pieces in one buffer before
 * writing them out.
 */
#include "delta_update/src/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace delta_update {

using support::IoError;
using support::IoErrorKind;

void UniqueFd::reset(int fd) {
  // Closes any descriptor already held; passing -1 leaves the object empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

support::Result<UniqueFd, IoError> open_at(int dir_fd, const char* path, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is added to every open, so the descriptor is closed across exec unless it is
    // handed on deliberately.
    const int fd = ::openat(dir_fd, path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return support::fail(IoError::last_os_error());
  }
}

support::Result<void, IoError> write_all_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(IoError::last_os_error());
    }
    // A write that reports 0 bytes would make this loop spin forever, so it fails as WriteZero.
    if (n == 0) {
      return support::fail(IoError::fixed(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

BufferedFdWriter::BufferedFdWriter(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

support::Result<void, IoError> BufferedFdWriter::write_all(const char* data, std::size_t size) {
  // Flushing first keeps the buffered bytes ahead of this piece in the file.
  if (used_ + size > kBufferSize) {
    if (auto r = flush(); !r) return r;
  }
  // A piece at least as large as the buffer goes straight to the file.
  if (size >= kBufferSize) return write_all_fd(fd_, data, size);
  // At this point size is below kBufferSize and used_ + size fits, because either it already fit
  // or the flush emptied the buffer.
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
  return {};
}

support::Result<void, IoError> BufferedFdWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_all_fd(fd_, buffer_.get(), used_);
  // used_ is cleared even when the write failed, so the unwritten bytes are dropped rather than
  // retried.
  used_ = 0;
  return r;
}

}  // namespace delta_update
