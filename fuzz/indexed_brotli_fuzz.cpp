// The indexed brotli container reader on any bytes. The input must start
// with a stream prefix (otherwise it is not a container and is left alone);
// inputs of odd length are read with one decoding thread, even ones with
// two, so both the calling-thread and the pool paths are reached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/byte_stream.hpp"

namespace {

// Owns a copy of the input, as the reader owns its inner reader.
class OwnedReader final : public support::ByteReader {
 public:
  explicit OwnedReader(std::string bytes) : bytes_(std::move(bytes)), reader_(bytes_) {}
  support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override {
    return reader_.read(data, size);
  }

 private:
  std::string bytes_;
  support::MemoryReader reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto prefix = delta_update::match_indexed_brotli_header(
      bytes.substr(0, delta_update::kIndexedBrotliProbeLen));
  if (!prefix) return 0;
  FUZZ_CHECK(prefix->window_bits >= delta_update::kIndexedBrotliMinWindow &&
             prefix->window_bits <= delta_update::kIndexedBrotliMaxWindow);
  FUZZ_CHECK(bytes.substr(0, prefix->len) ==
             delta_update::indexed_brotli_header(prefix->window_bits));

  const std::size_t threads = size % 2 == 1 ? 1 : 2;
  delta_update::IndexedBrotliReader reader(
      std::make_unique<OwnedReader>(std::string(bytes.substr(prefix->len))), prefix->window_bits,
      threads);

  // A small first read, then large ones; a read never spans two chunks.
  static char buffer[1 << 16];
  std::size_t want = 7;
  while (true) {
    auto got = reader.read(buffer, want);
    if (!got) {
      FUZZ_CHECK(got.error() == delta_update::invalid_indexed_chunk() ||
                 got.error().kind() == support::IoErrorKind::UnexpectedEof);
      auto again = reader.read(buffer, sizeof buffer);
      FUZZ_CHECK(!again.has_value());
      break;
    }
    FUZZ_CHECK(*got <= want);
    if (*got == 0) {
      auto again = reader.read(buffer, sizeof buffer);
      FUZZ_CHECK(again.has_value() && *again == 0);
      break;
    }
    want = sizeof buffer;
  }
  return 0;
}
