#pragma once

// Buffered writing to a descriptor; owned descriptors and opening come
// from the OS layer.

#include <cstddef>
#include <memory>

#include "support/io_error.hpp"
#include "support/os/file_io.hpp"
#include "support/result.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace delta_update {

using support::os::open_at;
using support::os::UniqueFd;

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
