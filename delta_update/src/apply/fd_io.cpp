#include "delta_update/src/apply/fd_io.hpp"

#include <cstring>

namespace delta_update {

using support::IoError;

BufferedFdWriter::BufferedFdWriter(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

support::Result<void, IoError> BufferedFdWriter::write_all(const char* data, std::size_t size) {
  if (used_ + size > kBufferSize) {
    if (auto r = flush(); !r) return r;
  }
  // A piece at least as large as the buffer goes straight to the file.
  if (size >= kBufferSize) return support::os::write_all(fd_, data, size);
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
  return {};
}

support::Result<void, IoError> BufferedFdWriter::flush() {
  if (used_ == 0) return {};
  auto r = support::os::write_all(fd_, buffer_.get(), used_);
  used_ = 0;
  return r;
}

}  // namespace delta_update
