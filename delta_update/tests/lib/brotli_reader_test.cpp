/*
 * Tests BrotliReader, which decodes a brotli stream from a ByteReader that it either borrows or
 * owns. ChoppyReader feeds its input in small pieces with an interrupted read before each one, and
 * decode_all drains the reader until a zero-length read or an error. The tests cover decoding the
 * whole stream, an error that repeats once it has happened, errors from the input passed through
 * unchanged, and the size of each input read.
 */
#include "delta_update/src/lib/brotli_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/package_builder.hpp"

namespace delta_update {
namespace {

using support::IoError;
using support::IoErrorKind;

// A fixed linear congruential sequence mapped to seven letters gives the same compressible text on
// every run.
std::string sample(std::size_t size) {
  std::string out;
  std::uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 7);
  }
  return out;
}

// Gives its bytes in small pieces, with an interrupted read before each.
class ChoppyReader final : public support::ByteReader {
 public:
  explicit ChoppyReader(std::string bytes, std::size_t piece)
      : bytes_(std::move(bytes)), piece_(piece) {}
  support::Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // Every other call fails with Interrupted, so a reader that does not retry would stop early.
    interrupt_ = !interrupt_;
    if (interrupt_) return support::fail(IoError::bare(IoErrorKind::Interrupted));
    // Limited by the request, the piece size and what is left. Once the input is used up this
    // gives 0, meaning end of input.
    const std::size_t n = std::min({size, piece_, bytes_.size() - pos_});
    bytes_.copy(data, n, pos_);
    pos_ += n;
    return n;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool interrupt_ = false;
};

// Stops at a zero-length read or at an error. On an error it records the debug text and returns
// what was decoded up to that point.
std::string decode_all(support::ByteReader& reader, std::size_t chunk, std::string* error) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      *error = n.error().debug();
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

TEST(BrotliReader, DecodesWholeStreamsInAnyPieces) {
  for (const std::size_t size : {0, 1, 5000, 300000}) {
    const std::string data = sample(size);
    // Bytes after the end of the stream are not decoded and raise no error.
    const std::string packed = tests::support::brotli_compress(data) + "trailing";
    for (const std::size_t chunk : {1, 512, 65536}) {
      ChoppyReader input(packed, 1000);
      BrotliReader reader(input);
      std::string error;
      EXPECT_EQ(decode_all(reader, chunk, &error), data) << size << " " << chunk;
      EXPECT_EQ(error, "");
    }
  }
}

TEST(BrotliReader, CorruptAndTruncatedStreamsAreInvalidData) {
  const std::string packed = tests::support::brotli_compress(sample(100000));
  const std::string kInvalid = R"(Custom { kind: InvalidData, error: "Invalid Data" })";
  for (const std::string& bytes :
       {std::string(64, '\xff'), packed.substr(0, packed.size() / 2), std::string()}) {
    support::MemoryReader input(bytes);
    BrotliReader reader(input);
    std::string error;
    decode_all(reader, 4096, &error);
    EXPECT_EQ(error, kInvalid);
    char byte;
    // Once decoding has failed, any further read gives the same error.
    auto again = reader.read(&byte, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug(), kInvalid);
  }
}

class FailingReader final : public support::ByteReader {
 public:
  support::Result<std::size_t, IoError> read(char*, std::size_t) override {
    return support::fail(IoError::custom(IoErrorKind::Other, "disk on fire"));
  }
};

TEST(BrotliReader, InputErrorsPassThrough) {
  // This constructor takes ownership of its input.
  BrotliReader reader(std::make_unique<FailingReader>());
  char byte;
  auto n = reader.read(&byte, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().debug(), R"(Custom { kind: Other, error: "disk on fire" })");
}

TEST(BrotliReader, ReadsInputInBuffersOfTheGivenSize) {
  const std::string packed = tests::support::brotli_compress(sample(200000), 1);
  ChoppyReader input(packed, 1 << 20);
  // The piece size of 1 << 20 leaves the 8192-byte buffer as the only limit on the first input
  // read.
  BrotliReader reader(input, 8192);
  char byte;
  ASSERT_TRUE(reader.read(&byte, 1));
  EXPECT_EQ(input.position(), std::min<std::size_t>(8192, packed.size()));
}

}  // namespace
}  // namespace delta_update
