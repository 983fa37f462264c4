#include "varnoke_bsdiff/src/patch_io.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/os/file_io.hpp"

namespace varnoke_bsdiff {

using support::IoError;
using support::Result;

Result<std::size_t, IoError> MemoryOldFile::read_at(std::uint64_t offset, char* data,
                                                    std::size_t size) {
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(size, bytes_.size() - offset);
  if (n) std::memcpy(data, bytes_.data() + offset, n);
  return n;
}

namespace {

Result<std::size_t, IoError> pread_once(int fd, std::uint64_t offset, char* data,
                                        std::size_t size) {
  // An offset beyond what off_t holds is past every file's end; so are the
  // bytes of a read that would end there (pread refuses such a read with
  // EINVAL).
  const auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset >= max_offset) return std::size_t{0};
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, max_offset - offset));
  return support::os::pread_some(fd, data, size, static_cast<off_t>(offset));
}

}  // namespace

FdOldFile::FdOldFile(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kBufferSize)) {}

Result<std::size_t, IoError> FdOldFile::read_at(std::uint64_t offset, char* data,
                                                std::size_t size) {
  if (size == 0) return std::size_t{0};
  if (offset < window_start_ || offset >= window_start_ + window_len_) {
    // Large reads skip the window, as a buffered reader does.
    if (size >= kBufferSize) return pread_once(fd_, offset, data, size);
    auto n = pread_once(fd_, offset, buffer_.get(), kBufferSize);
    if (!n) {
      window_len_ = 0;
      return n;
    }
    window_start_ = offset;
    window_len_ = *n;
    if (*n == 0) return std::size_t{0};
  }
  const std::size_t skip = static_cast<std::size_t>(offset - window_start_);
  const std::size_t n = std::min(size, window_len_ - skip);
  std::memcpy(data, buffer_.get() + skip, n);
  return n;
}

Result<void, IoError> StringWriter::write_all(const char* data, std::size_t size) {
  out_.append(data, size);
  return {};
}

}  // namespace varnoke_bsdiff
