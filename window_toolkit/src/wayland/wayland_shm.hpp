#pragma once

// One wl_shm buffer in its own memfd, mapped for drawing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/result.hpp"
#include "window_toolkit/src/wayland/wayland_client.h"

namespace window_toolkit::wayland {

class ShmMemory {
 public:
  ShmMemory() = default;
  ShmMemory(const ShmMemory&) = delete;
  ShmMemory& operator=(const ShmMemory&) = delete;
  // Destroys the buffer and unmaps the memory.
  ~ShmMemory();

  // width * height words of the given wl_shm format, rows of width * 4
  // bytes. At most INT32_MAX bytes.
  static support::Result<void, std::string> create(ShmMemory& memory, wl_shm* shm,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t format);

  wl_buffer* buffer() const { return buffer_; }
  std::uint32_t* pixels() const { return pixels_; }

 private:
  wl_buffer* buffer_ = nullptr;
  std::uint32_t* pixels_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace window_toolkit::wayland
