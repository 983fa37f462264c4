#pragma once

// Owned file descriptors and writing to them.

#include <cstddef>
#include <memory>
#include <utility>

#include "support/io_error.hpp"
#include "support/result.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace delta_update {

// The set-user-ID, set-group-ID and sticky bits: no file written from a
// package gets them, whatever its header or its base file says.
inline constexpr unsigned kSpecialModeBits = 07000;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// `openat` with O_CLOEXEC added, retried when interrupted.
support::Result<UniqueFd, support::IoError> open_at(int dir_fd, const char* path, int flags,
                                                    unsigned mode = 0);

// Writes every byte, retrying interrupted writes; a write that accepts
// nothing is WriteZero "failed to write whole buffer".
support::Result<void, support::IoError> write_all_fd(int fd, const char* data, std::size_t size);

// An 8 KiB write buffer in front of a descriptor it does not own. Bytes
// still buffered when the writer goes are lost: call `flush`.
class BufferedFdWriter final : public varnoke_bsdiff::NewWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit BufferedFdWriter(int fd);
  support::Result<void, support::IoError> write_all(const char* data, std::size_t size) override;
  support::Result<void, support::IoError> flush();

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace delta_update
