/*
 * Implements the readers: read_exact and read_to_end loop over any ByteReader's read and retry
 * Interrupted. MemoryReader consumes a borrowed view, and FileReader reads its own descriptor.
 */
#include "support/byte_stream.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "support/os/file_io.hpp"

namespace support {

Result<void, IoError> read_exact(ByteReader& reader, char* data, std::size_t size) {
  while (size > 0) {
    auto n = reader.read(data, size);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    // A zero read before size reaches 0 is an early end. Asking for 10 bytes from a stream holding
    // 6 copies those 6 into data and then fails.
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
  // The view shrinks by what was copied, so once it is empty every read returns 0.
  bytes_.remove_prefix(n);
  return n;
}

Result<FileReader, IoError> FileReader::open(const std::string& path) {
  auto fd = os::open_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  // Ownership of the descriptor passes from the opened handle to the FileReader.
  return FileReader(fd->release());
}

Result<std::size_t, IoError> FileReader::read(char* data, std::size_t size) {
  return os::read_some(fd_.get(), data, size);
}

}  // namespace support
