/*
 * Reads a BSDIFF40 patch and rewrites it as one uncompressed stream of steps, and also builds such
 * steps directly for tests. The 32-byte header holds the sizes of the bzip2 control and diff
 * blocks and the new file's size; the extra block is whatever follows. convert_bsdiff40
 * decompresses all three blocks, walks the control block in 24-byte triples, and for each triple
 * emits a 24-byte control followed by the diff and extra bytes that triple consumes. Every 64-bit
 * number is little-endian with the top bit as its sign over the magnitude.
 */
#include "tests/support/bsdiff_stream.hpp"

#include <bzlib.h>
#include <fmt/format.h>

#include <cstdlib>

namespace tests::support {

using ::support::fail;
using ::support::Result;

namespace {

constexpr std::string_view kMagic = "BSDIFF40";
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kTripleSize = 24;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads the first 8 bytes as sign-magnitude, little-endian: bytes 05 00 00 00 00 00 00 80 give -5.
// The caller must supply at least 8 bytes.
std::int64_t load_offset(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  const auto magnitude = static_cast<std::int64_t>(value & ~kSignBit);
  return (value & kSignBit) ? -magnitude : magnitude;
}

Result<std::string, std::string> bunzip(std::string_view input) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return fail(std::string("bzip2 init failed"));
  std::string out;
  char buffer[65536];
  stream.next_in = const_cast<char*>(input.data());
  stream.avail_in = static_cast<unsigned>(input.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    rc = BZ2_bzDecompress(&stream);
    // A buffer that comes back full (avail_out 0) may have more output behind it, so the loop runs
    // again.
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Input used up without the stream's end: the block is cut short.
    if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
  // Success requires the stream's own end marker; ending at BZ_OK with input used up counts as
  // broken.
  if (rc != BZ_STREAM_END) return fail(fmt::format("bzip2 block is broken (code {})", rc));
  return out;
}

}  // namespace

std::string encode_bsdiff_offset(std::int64_t offset) {
  // INT64_MIN has no positive int64 counterpart, so negating it would overflow.
  if (offset == INT64_MIN) std::abort();
  const std::uint64_t magnitude =
      offset < 0 ? static_cast<std::uint64_t>(-offset) : static_cast<std::uint64_t>(offset);
  std::string out;
  append_u64_le(out, magnitude | (offset < 0 ? kSignBit : 0));
  return out;
}

// A step's header is diff length, extra length and old-file seek, 8 bytes each, in the same
// sign-magnitude form.
std::string encode_bsdiff_control(std::uint64_t diff_len, std::uint64_t extra_len,
                                  std::int64_t old_seek) {
  std::string out;
  append_u64_le(out, diff_len);
  append_u64_le(out, extra_len);
  out += encode_bsdiff_offset(old_seek);
  return out;
}

std::string encode_bsdiff_step(std::string_view diff, std::string_view extra,
                               std::int64_t old_seek) {
  std::string out = encode_bsdiff_control(diff.size(), extra.size(), old_seek);
  out.append(diff);
  out.append(extra);
  return out;
}

Result<RawBsdiffPatch, std::string> convert_bsdiff40(std::string_view container) {
  if (container.size() < kHeaderSize || container.substr(0, kMagic.size()) != kMagic) {
    return fail(std::string("not a BSDIFF40 patch"));
  }
  const std::int64_t ctrl_size = load_offset(container.substr(8, 8));
  const std::int64_t diff_size = load_offset(container.substr(16, 8));
  const std::int64_t new_size = load_offset(container.substr(24, 8));
  const std::uint64_t body = container.size() - kHeaderSize;
  // ctrl_size is checked against body first, so body - ctrl_size cannot wrap; for example a
  // 100-byte container has body 68, and ctrl 30 with diff 40 fails because 40 > 38.
  if (ctrl_size < 0 || diff_size < 0 || new_size < 0 ||
      static_cast<std::uint64_t>(ctrl_size) > body ||
      static_cast<std::uint64_t>(diff_size) > body - static_cast<std::uint64_t>(ctrl_size)) {
    return fail(std::string("BSDIFF40 header is corrupt"));
  }
  const std::string_view blocks = container.substr(kHeaderSize);
  auto controls = bunzip(blocks.substr(0, ctrl_size));
  if (!controls) return fail("control block: " + controls.error());
  auto diff = bunzip(blocks.substr(ctrl_size, diff_size));
  if (!diff) return fail("diff block: " + diff.error());
  // The extra block takes every byte after the control and diff blocks.
  auto extra = bunzip(blocks.substr(ctrl_size + diff_size));
  if (!extra) return fail("extra block: " + extra.error());
  if (controls->size() % kTripleSize != 0) {
    return fail(std::string("control block has a partial triple"));
  }

  RawBsdiffPatch raw;
  raw.new_size = static_cast<std::uint64_t>(new_size);
  std::string_view diff_left = *diff;
  std::string_view extra_left = *extra;
  for (std::size_t at = 0; at < controls->size(); at += kTripleSize) {
    const std::string_view triple = std::string_view(*controls).substr(at, kTripleSize);
    const std::int64_t x = load_offset(triple.substr(0, 8));
    const std::int64_t y = load_offset(triple.substr(8, 8));
    const std::int64_t z = load_offset(triple.substr(16, 8));
    // Lengths must fit in what remains of the diff and extra data; the seek z is copied as it is.
    if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) > diff_left.size() ||
        static_cast<std::uint64_t>(y) > extra_left.size()) {
      return fail(fmt::format("control triple {} is out of range", at / kTripleSize));
    }
    raw.stream += encode_bsdiff_step(diff_left.substr(0, x), extra_left.substr(0, y), z);
    diff_left.remove_prefix(x);
    extra_left.remove_prefix(y);
  }
  // Every diff and extra byte must be used by some triple.
  if (!diff_left.empty() || !extra_left.empty()) {
    return fail(std::string("diff or extra block has unused bytes"));
  }
  return raw;
}

}  // namespace tests::support
