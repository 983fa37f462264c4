#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/byte_stream.hpp"

struct BrotliDecoderStateStruct;

namespace delta_update {

// Decodes one brotli stream read from `input`. Corrupt or truncated data is
// an I/O error of kind InvalidData, "Invalid Data", and stays so for every
// later read; errors of `input` are passed on unchanged. Bytes after the end
// of the stream are ignored.
class BrotliReader final : public support::ByteReader {
 public:
  static constexpr std::size_t kDefaultBufferSize = 8192;

  explicit BrotliReader(support::ByteReader& input, std::size_t buffer_size = kDefaultBufferSize);
  explicit BrotliReader(std::unique_ptr<support::ByteReader> input,
                        std::size_t buffer_size = kDefaultBufferSize);
  BrotliReader(const BrotliReader&) = delete;
  BrotliReader& operator=(const BrotliReader&) = delete;
  ~BrotliReader() override;

  support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override;

  support::ByteReader& input() { return *input_; }

 private:
  std::unique_ptr<support::ByteReader> owned_;
  support::ByteReader* input_;
  BrotliDecoderStateStruct* state_;
  std::vector<std::uint8_t> buffer_;
  const std::uint8_t* next_in_ = nullptr;
  std::size_t avail_in_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace delta_update
