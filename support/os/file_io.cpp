/*
 * Descriptor I/O helpers that route each call through the OS table from os(), repeat a call
 * interrupted by EINTR and turn any other failure into an IoError built from errno.
 * UniqueFd::reset lives here too, since it closes through the same table.
 */
#include "support/os/file_io.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "support/os/os.hpp"

namespace support::os {

// A negative value means no descriptor is held, so nothing is closed.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) os().close(fd_);
  fd_ = fd;
}

namespace {

Result<std::size_t, IoError> byte_count(ssize_t n) {
  // read and pread return -1 on failure; this turns that into errno's error and any other count
  // into a size.
  if (n < 0) return fail(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

}  // namespace

Result<UniqueFd, IoError> open_at(int dir_fd, const char* path, int flags, unsigned mode) {
  const int fd = retry_interrupted(
      [&] { return os().openat(dir_fd, path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return fail(IoError::last_os_error());
  return UniqueFd(fd);
}

Result<std::size_t, IoError> read_some(int fd, char* data, std::size_t size) {
  return byte_count(retry_interrupted([&] { return os().read(fd, data, size); }));
}

Result<std::size_t, IoError> pread_some(int fd, char* data, std::size_t size, off_t offset) {
  return byte_count(retry_interrupted([&] { return os().pread(fd, data, size, offset); }));
}

Result<void, IoError> read_up_to(int fd, std::string& out, std::size_t limit, std::size_t chunk) {
  std::vector<char> buffer(chunk);
  // The limit is checked only between reads, so `out` can overshoot it: with limit 10 and chunk
  // 4096, a first read of 4096 bytes leaves 4096 bytes in `out`.
  while (out.size() < limit) {
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  return {};
}

Result<void, IoError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = retry_interrupted([&] { return os().write(fd, data, size); });
    if (n < 0) return fail(IoError::last_os_error());
    // A write that accepted nothing while bytes remain would otherwise make this loop spin
    // forever.
    if (n == 0) return fail(IoError::fixed(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> fsync_fd(int fd) {
  if (retry_interrupted([&] { return os().fsync(fd); }) != 0) return fail(IoError::last_os_error());
  return {};
}

Result<void, IoError> close_checked(UniqueFd fd) {
  // The descriptor is released first, so UniqueFd does not close it a second time.
  if (os().close(fd.release()) != 0 && errno != EINTR) return fail(IoError::last_os_error());
  return {};
}

}  // namespace support::os
