#include "support/byte_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace support {

Result<void, IoError> read_exact(ByteReader& reader, char* data, std::size_t size) {
  while (size > 0) {
    auto n = reader.read(data, size);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    if (*n == 0) {
      return fail(IoError::fixed(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    data += *n;
    size -= *n;
  }
  return {};
}

Result<void, IoError> read_to_end(ByteReader& reader, std::string& out) {
  char buffer[8192];
  for (;;) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    if (*n == 0) return {};
    out.append(buffer, *n);
  }
}

Result<std::size_t, IoError> MemoryReader::read(char* data, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size());
  if (n) std::memcpy(data, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

Result<FileReader, IoError> FileReader::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::last_os_error());
  return FileReader(fd);
}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t, IoError> FileReader::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(IoError::last_os_error());
  }
}

}  // namespace support
