#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace support {

// A pull stream of bytes. `read` fills at most `size` bytes and returns how
// many it gave; 0 means the end of the stream. Reads interrupted by a signal
// are retried by the implementations.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t, IoError> read(char* data, std::size_t size) = 0;
};

// Fills the whole buffer; an early end is UnexpectedEof
// "failed to fill whole buffer".
Result<void, IoError> read_exact(ByteReader& reader, char* data, std::size_t size);
// Reads to the end of the stream, appending to `out`.
Result<void, IoError> read_to_end(ByteReader& reader, std::string& out);

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t, IoError> read(char* data, std::size_t size) override;

 private:
  std::string_view bytes_;
};

// Owns a file descriptor opened read-only with O_CLOEXEC.
class FileReader final : public ByteReader {
 public:
  static Result<FileReader, IoError> open(const std::string& path);
  explicit FileReader(int fd) : fd_(fd) {}

  Result<std::size_t, IoError> read(char* data, std::size_t size) override;
  int fd() const { return fd_.get(); }

 private:
  os::UniqueFd fd_;
};

}  // namespace support
