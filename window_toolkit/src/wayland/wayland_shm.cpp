/*
 * Allocates one shared-memory pixel buffer for the compositor. create sizes an anonymous memfd,
 * maps it for reading and writing, and wraps it in a wl_buffer made through a short-lived pool.
 * The destructor destroys that wl_buffer and unmaps the pixels. The file descriptor is closed
 * before create returns, so from then on only the mapping and the wl_buffer refer to the memory.
 */
#include "window_toolkit/src/wayland/wayland_shm.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace window_toolkit::wayland {

ShmMemory::~ShmMemory() {
  if (buffer_ != nullptr) wl_buffer_destroy(buffer_);
  if (pixels_ != nullptr) munmap(pixels_, bytes_);
}

support::Result<void, std::string> ShmMemory::create(ShmMemory& memory, wl_shm* shm,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t format) {
  // Four bytes per pixel, computed in 64 bits so that a 65536x65536 request yields 2^34 instead of
  // wrapping. That value is then rejected by the INT32_MAX limit, which the pool's and buffer's
  // int32 sizes require.
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * 4;
  if (bytes == 0 || bytes > INT32_MAX) {
    return support::fail(fmt::format("Cannot make a {}x{} shared-memory buffer", width, height));
  }
  const int fd = memfd_create("quillar-wayland-buffer", MFD_CLOEXEC);
  if (fd < 0) {
    return support::fail(
        fmt::format("Could not create a shared-memory buffer: {}", std::strerror(errno)));
  }
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    close(fd);
    return support::fail(
        fmt::format("Could not size a shared-memory buffer: {}", std::strerror(error)));
  }
  void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    const int error = errno;
    close(fd);
    return support::fail(
        fmt::format("Could not map a shared-memory buffer: {}", std::strerror(error)));
  }
  memory.pixels_ = static_cast<std::uint32_t*>(pixels);
  memory.bytes_ = bytes;
  // The pool is only needed to make the buffer; the buffer keeps the
  // memory alive on the compositor's side.
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(bytes));
  memory.buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width),
                                             static_cast<std::int32_t>(height),
                                             static_cast<std::int32_t>(width * 4), format);
  wl_shm_pool_destroy(pool);
  close(fd);
  return {};
}

}  // namespace window_toolkit::wayland
