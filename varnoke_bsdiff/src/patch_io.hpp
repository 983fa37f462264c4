#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace varnoke_bsdiff {

// The old file of a patch, read by absolute offset. `read_at` gives at most
// `size` bytes starting at `offset` and returns how many; 0 means `offset` is
// at or past the end. It may return fewer bytes than asked; the caller loops.
class OldFile {
 public:
  virtual ~OldFile() = default;
  virtual support::Result<std::size_t, support::IoError> read_at(std::uint64_t offset, char* data,
                                                                 std::size_t size) = 0;
};

// Old bytes held in memory; the bytes must outlive the reader.
class MemoryOldFile final : public OldFile {
 public:
  explicit MemoryOldFile(std::string_view bytes) : bytes_(bytes) {}
  support::Result<std::size_t, support::IoError> read_at(std::uint64_t offset, char* data,
                                                         std::size_t size) override;

 private:
  std::string_view bytes_;
};

// An open file read with pread through an 8 KiB window, so short reads close
// to each other cost one system call. Does not own the descriptor and never
// moves its file position.
class FdOldFile final : public OldFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit FdOldFile(int fd);
  support::Result<std::size_t, support::IoError> read_at(std::uint64_t offset, char* data,
                                                         std::size_t size) override;

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
};

// The new file of a patch. `write_all` writes every byte or fails.
class NewWriter {
 public:
  virtual ~NewWriter() = default;
  virtual support::Result<void, support::IoError> write_all(const char* data, std::size_t size) = 0;
};

// Appends to a string; the string must outlive the writer.
class StringWriter final : public NewWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  support::Result<void, support::IoError> write_all(const char* data, std::size_t size) override;

 private:
  std::string& out_;
};

}  // namespace varnoke_bsdiff
