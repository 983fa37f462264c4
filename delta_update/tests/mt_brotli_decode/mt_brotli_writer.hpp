#pragma once

// Builds indexed brotli containers for tests, well-formed or deliberately
// broken: every field of every record can be changed before the bytes are
// taken.

#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace delta_update::indexed_test {

// The 32 raw bytes of the SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);

// Chunk bytes made by libbrotlienc: meta-blocks that begin and end on a byte
// boundary and decode on their own after the stream prefix of `window_bits`.
// Quality 0 and 1 need a window of at least 18.
//
// Only quality 0 and 1 (and stored chunks) also leave a container of several
// chunks one valid plain brotli stream: those encoders start every fragment
// afresh. A fresh encoder of quality 2 or more assumes a stream start that a
// later chunk does not have in a plain decoder: the last-distance codes refer
// to the initial distances 4, 11, 15, 16 rather than the previous chunk's,
// static dictionary references are told apart from copies by a distance
// counted from the chunk's own start, and from quality 5 literal contexts
// take the two bytes before the chunk to be zero.
std::string compress_chunk(std::string_view data, int window_bits, int quality);
// Chunk bytes made of uncompressed meta-blocks.
std::string stored_chunk(std::string_view data);
// Metadata blocks of exactly `size` bytes (at least 1) that decode to nothing.
std::string metadata_padding(std::size_t size);

struct Record {
  std::string magic = "\xd6\x0b";
  std::uint64_t chunk_index = 0;
  std::uint32_t compressed_len = 0;
  std::uint32_t decompressed_len = 0;
  std::string compressed_sha256;
  std::string compressed;

  // The 50-byte header.
  std::string header() const;
  std::string bytes() const { return header() + compressed; }
};

// A consistent record for `compressed`, which decodes to `decompressed_len` bytes.
Record make_record(std::uint64_t index, std::string compressed, std::uint32_t decompressed_len);
// The end record after `chunk_count` chunks.
Record make_end_record(std::uint64_t chunk_count);

struct Container {
  std::uint8_t window_bits = 22;
  std::vector<Record> chunks;
  Record end;
  std::string end_byte = "\x03";
  // Bytes after the end byte.
  std::string trailer;

  // Everything after the stream prefix.
  std::string body() const;
  std::string bytes() const;
  // Where record `i` starts within body(); `chunks.size()` is the end record.
  std::size_t record_offset(std::size_t i) const;
};

// Quality 0 to 11 compresses each piece with libbrotlienc; kStored writes
// uncompressed meta-blocks.
inline constexpr int kStored = -1;
Container make_container(const std::vector<std::string>& pieces, std::uint8_t window_bits,
                         int quality);

// libbrotlidec's verdict on a whole stream held in memory.
struct PlainDecode {
  BrotliDecoderResult result;
  std::size_t unused_input;
  std::string output;
};
PlainDecode plain_decode(std::string_view stream);

// Deterministic sample data: word-like text, and bytes that do not compress.
std::string sample_text(std::size_t size, std::uint32_t seed);
std::string random_bytes(std::size_t size, std::uint32_t seed);

}  // namespace delta_update::indexed_test
