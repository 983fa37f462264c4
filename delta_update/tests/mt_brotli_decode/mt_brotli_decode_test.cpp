/*
 * Checks the parts of the indexed brotli format that the reader builds on. push_bits packs bits
 * into little-endian bytes. indexed_brotli_header builds the stream prefix for windows 10 to 24,
 * and match_indexed_brotli_header parses it back. indexed_brotli_threads derives a thread count
 * from this thread's CPU affinity, and parse_indexed_chunk_header reads record headers. The prefix
 * table is checked against the builder, against libbrotlidec as a stream start, and against the
 * window field libbrotlienc writes.
 */
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"

namespace delta_update {
namespace {

using namespace std::string_literals;

// The length of the stream header's window field, by the brotli format.
unsigned window_field_len(unsigned w) { return w == 16 ? 1 : w >= 18 ? 4 : 7; }

// Only the low n bits count, filling whole bytes low byte first: 9 bits of 0x1ab give 0xab then
// 0x01, and 0 bits give nothing even from all ones.
TEST(IndexedPushBits, TakesTheLowBytesLittleEndian) {
  EXPECT_EQ(push_bits(0, 0xffffffff), "");
  EXPECT_EQ(push_bits(1, 1), "\x01");
  EXPECT_EQ(push_bits(8, 0x1ab), "\xab");
  EXPECT_EQ(push_bits(9, 0x1ab), "\xab\x01");
  EXPECT_EQ(push_bits(15, 0x3ac), "\xac\x03");
  EXPECT_EQ(push_bits(32, 0x04030201), "\x01\x02\x03\x04");
}

// The stream prefix of every window, written out: the window field and the
// 14 bits 0x1d6 of the metadata header, zero bits to the byte, the magic.
const std::pair<unsigned, std::string> kKnownPrefixes[] = {
    {10, "\x21\xeb\x00QMTBR001"s}, {11, "\x31\xeb\x00QMTBR001"s}, {12, "\x41\xeb\x00QMTBR001"s},
    {13, "\x51\xeb\x00QMTBR001"s}, {14, "\x61\xeb\x00QMTBR001"s}, {15, "\x71\xeb\x00QMTBR001"s},
    {16, "\xac\x03QMTBR001"s},     {17, "\x01\xeb\x00QMTBR001"s}, {18, "\x63\x1d\x00QMTBR001"s},
    {19, "\x65\x1d\x00QMTBR001"s}, {20, "\x67\x1d\x00QMTBR001"s}, {21, "\x69\x1d\x00QMTBR001"s},
    {22, "\x6b\x1d\x00QMTBR001"s}, {23, "\x6d\x1d\x00QMTBR001"s}, {24, "\x6f\x1d\x00QMTBR001"s},
};

TEST(IndexedBrotliHeader, MatchesTheKnownPrefixes) {
  for (const auto& [w, prefix] : kKnownPrefixes) {
    EXPECT_EQ(indexed_brotli_header(static_cast<std::uint8_t>(w)), prefix) << w;
  }
}

TEST(IndexedBrotliHeader, IsAValidBrotliStreamStartForEveryWindow) {
  for (const auto& [w, prefix] : kKnownPrefixes) {
    SCOPED_TRACE(w);
    // Window field plus 14 header bits, padded to a byte, then the 8-byte magic: a 1-bit field
    // gives 15 bits, so 2 bytes and 10 in all; 4- and 7-bit fields give 18 and 21 bits, so 3 bytes
    // and 11 in all.
    EXPECT_EQ(prefix.size(), w == 16 ? 10u : 11u);
    EXPECT_TRUE(prefix.ends_with("QMTBR001"));

    // Prefix and a last empty meta-block make a complete, empty stream.
    const auto decoded = indexed_test::plain_decode(prefix + "\x03");
    EXPECT_EQ(decoded.result, BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(decoded.unused_input, 0u);
    EXPECT_EQ(decoded.output, "");

    // The window field is the one libbrotlienc writes for this window.
    std::uint8_t header[4] = {};
    std::size_t header_size = 0;
    {
      BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
      BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, w);
      std::size_t available_in = 0;
      const std::uint8_t* next_in = nullptr;
      std::size_t available_out = sizeof header;
      std::uint8_t* next_out = header;
      // A flush with no input is used only to get the encoder's first bytes, which begin with its
      // window field; the ASSERT below checks that at least one came out.
      BrotliEncoderCompressStream(state, BROTLI_OPERATION_FLUSH, &available_in, &next_in,
                                  &available_out, &next_out, nullptr);
      header_size = sizeof header - available_out;
      BrotliEncoderDestroyInstance(state);
    }
    ASSERT_GE(header_size, 1u);
    // Only the bits of the window field are compared, since the prefix's metadata header follows
    // them: window 16 gives mask 0x1, 22 gives 0xf, 10 gives 0x7f.
    const unsigned mask = (1u << window_field_len(w)) - 1;
    EXPECT_EQ(static_cast<std::uint8_t>(prefix[0]) & mask, header[0] & mask);
  }
}

TEST(MatchIndexedBrotliHeader, FindsEachWindowAndItsPrefixLength) {
  for (const auto& [w, prefix] : kKnownPrefixes) {
    SCOPED_TRACE(w);
    const auto exact = match_indexed_brotli_header(prefix);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->window_bits, w);
    EXPECT_EQ(exact->len, prefix.size());

    // Probes are 11 bytes long; for window 16 the 11th is the first chunk byte.
    const auto probe = match_indexed_brotli_header((prefix + "\xd6\x0b").substr(0, 11));
    // For every other window the probe is the prefix itself, already 11 bytes.
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->window_bits, w);

    EXPECT_FALSE(match_indexed_brotli_header(prefix.substr(0, prefix.size() - 1)).has_value());
  }
}

TEST(MatchIndexedBrotliHeader, RefusesOtherStarts) {
  // An empty input, a magic cut short, a magic with a different last byte and a window-22 prefix
  // missing its last magic byte all fail.
  EXPECT_FALSE(match_indexed_brotli_header("").has_value());
  EXPECT_FALSE(match_indexed_brotli_header("\xac\x03QMTBR00").has_value());
  EXPECT_FALSE(match_indexed_brotli_header("\xac\x03QMTBR002x").has_value());
  EXPECT_FALSE(match_indexed_brotli_header("\x6b\x1d\x00QMTBR01"s).has_value());

  // A plain brotli stream of the same window.
  std::string plain(64, '\0');
  std::size_t plain_size = plain.size();
  // Quality 5, window 22, the 11 bytes of "hello world"; plain_size goes in as the buffer's 64 and
  // comes back as the output length.
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, 11,
                                    reinterpret_cast<const std::uint8_t*>("hello world"),
                                    &plain_size, reinterpret_cast<std::uint8_t*>(plain.data())));
  plain.resize(plain_size);
  // Its first 11 bytes carry the same window but no magic, so they must not match.
  EXPECT_FALSE(match_indexed_brotli_header(plain.substr(0, 11)).has_value());
}

// The CPUs this thread may use, as the system tells them.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Sets the calling thread's mask to exactly these CPUs; an ASSERT failure here ends only this
// helper, not the calling test.
void allow_only(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

TEST(IndexedBrotliThreads, StaysWithinOneToFour) {
  const std::size_t threads = indexed_brotli_threads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, 4u);
}

TEST(IndexedBrotliThreads, FollowTheCpusAllowedUpToFour) {
  const std::vector<int> all = allowed_cpus();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(indexed_brotli_threads(), std::min<std::size_t>(all.size(), 4));
  // Fewer CPUs allowed, fewer threads; the affinity is this thread's own.
  for (std::size_t count = 1; count <= std::min<std::size_t>(all.size(), 3); ++count) {
    SCOPED_TRACE(count);
    // Keeps the first count CPUs of the original mask, so every mask tried is one the system
    // allowed.
    allow_only(std::vector<int>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)));
    EXPECT_EQ(indexed_brotli_threads(), count);
  }
  // Restores the original mask, since later tests run on this same thread.
  allow_only(all);
}

TEST(ParseIndexedChunkHeader, ReadsLittleEndianFields) {
  indexed_test::Record record;
  // Every byte of each field differs, so a wrong byte order or offset shows.
  record.chunk_index = 0x0102030405060708;
  record.compressed_len = 0x1010000;
  record.decompressed_len = 0xa0b0c0d;
  record.compressed_sha256 = indexed_test::sha256("x");
  const std::string bytes = record.header();
  ASSERT_EQ(bytes.size(), kIndexedChunkHeaderLen);

  const auto header = parse_indexed_chunk_header(bytes.data());
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->chunk_index, 0x0102030405060708u);
  EXPECT_EQ(header->compressed_len, 0x1010000u);
  EXPECT_EQ(header->decompressed_len, 0xa0b0c0du);
  EXPECT_EQ(std::string(header->compressed_sha256.begin(), header->compressed_sha256.end()),
            record.compressed_sha256);

  for (const char* magic : {"\xd6\x0a", "\xd7\x0b", "\x00\x00"}) {
    record.magic = magic;
    // Assigning a C string stops at the first NUL, so "\x00\x00" alone would leave an empty magic;
    // resize pads it back to two zero bytes.
    record.magic.resize(2);
    EXPECT_FALSE(parse_indexed_chunk_header(record.header().data()).has_value());
  }
}

}  // namespace
}  // namespace delta_update
