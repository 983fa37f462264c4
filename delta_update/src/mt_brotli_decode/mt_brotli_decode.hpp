#pragma once

// The indexed brotli container: a brotli stream cut into chunks that can be
// checked and decoded independently, several at a time.
//
//   stream prefix     window bits + a metadata block holding "QMTBR001"
//   chunk record ...  50-byte header (a metadata block) + brotli meta-blocks
//   end record        header with chunk_index = chunk count, both lengths 0
//                     and the SHA-256 of empty input, then the byte 0x03
//
// The whole container is itself a brotli stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/byte_stream.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace delta_update {

inline constexpr std::string_view kIndexedBrotliMagic = "QMTBR001";
inline constexpr std::uint8_t kIndexedBrotliMinWindow = 10;
inline constexpr std::uint8_t kIndexedBrotliMaxWindow = 24;
// The longest stream prefix; enough bytes to recognise a container.
inline constexpr std::size_t kIndexedBrotliProbeLen = 11;
inline constexpr std::size_t kIndexedChunkHeaderLen = 50;
inline constexpr std::uint32_t kIndexedMaxCompressedLen = 0x1010000;
inline constexpr std::uint32_t kIndexedMaxDecompressedLen = 0x1000000;
inline constexpr std::size_t kIndexedMaxThreads = 4;
// The error of every format check of the container.
inline constexpr std::string_view kInvalidIndexedBrotliChunk = "invalid indexed brotli chunk";

support::IoError invalid_indexed_chunk();

// The low ceil(n/8) bytes of `value`, least significant first. n <= 32.
std::string push_bits(unsigned n, std::uint32_t value);

// The stream prefix of a container made with window size `window_bits`
// (10..24): 10 bytes for 16, 11 bytes otherwise.
std::string indexed_brotli_header(std::uint8_t window_bits);

struct IndexedBrotliPrefix {
  std::uint8_t window_bits;
  std::size_t len;
};

// Tries the prefixes of windows 10 to 24 in this order against the first
// bytes of a package (up to kIndexedBrotliProbeLen of them); the first that
// `first_bytes` starts with wins.
std::optional<IndexedBrotliPrefix> match_indexed_brotli_header(std::string_view first_bytes);

// The machine's available parallelism (the CPUs the calling thread may run
// on), limited to 1..4.
std::size_t indexed_brotli_threads();

struct IndexedChunkHeader {
  std::uint64_t chunk_index = 0;
  std::uint32_t compressed_len = 0;
  std::uint32_t decompressed_len = 0;
  std::array<std::uint8_t, 32> compressed_sha256{};
};

// The fields of a 50-byte record header; absent when its first two bytes are
// not the metadata block header 0xd6 0x0b. Lengths are not checked here.
std::optional<IndexedChunkHeader> parse_indexed_chunk_header(const char* bytes);

// A heap buffer whose bytes are left uninitialised until written. The first
// `size` of its `capacity` bytes are in use; the reader reuses buffers from
// chunk to chunk, so memory once touched is not mapped again.
struct ChunkBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;

  static ChunkBuffer allocate(std::size_t size);
  // Sets `size`, reallocating only when the capacity is too small; the
  // contents are not kept.
  void resize_for_overwrite(std::size_t new_size);
  std::string_view view() const { return {bytes.get(), size}; }
};

// Memory for brotli decoders that keeps large freed blocks (the decoder's
// window above all) for the next decoder, so that each chunk does not map
// and fault in a fresh window. One arena serves one thread at a time.
class DecoderArena {
 public:
  DecoderArena() = default;
  ~DecoderArena();
  DecoderArena(const DecoderArena&) = delete;
  DecoderArena& operator=(const DecoderArena&) = delete;

  // The allocation functions of BrotliDecoderCreateInstance; `opaque` is the arena.
  static void* allocate(void* opaque, std::size_t size);
  static void release(void* opaque, void* address);

 private:
  struct Block {
    void* base;
    std::size_t size;
  };
  std::vector<Block> spare_;
};

// One chunk waiting to be decoded: `input` holds the stream prefix, the
// chunk's compressed bytes at [data_start, data_end), and the byte 0x03.
struct ChunkJob {
  ChunkBuffer input;
  std::size_t data_start = 0;
  std::size_t data_end = 0;
  std::array<std::uint8_t, 32> compressed_sha256{};
  std::uint32_t decompressed_len = 0;
};

// Checks the hash of the compressed bytes, then decodes `input` as one
// complete brotli stream that must use all of its input and give exactly
// `decompressed_len` bytes. Every mismatch is the chunk error.
support::Result<ChunkBuffer, support::IoError> decode_indexed_chunk(const ChunkJob& job);
// The same into `output` (resized to the chunk's length on success), with the
// decoder's memory taken from `arena` when one is given.
support::Result<void, support::IoError> decode_indexed_chunk(const ChunkJob& job,
                                                             ChunkBuffer& output,
                                                             DecoderArena* arena);

// Starts one thread of a reader's decoding pool running `body`; a thread
// that cannot be started throws, as std::thread's constructor does.
using DecoderThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Turns a container back into the bytes it holds. `inner` must be positioned
// right after the stream prefix of `window_bits` (10..24). Only the calling
// thread reads `inner`. With `threads` (kept within 1..4) above 1, the reader
// keeps a rolling window of chunks decoding on its own pool of that many
// threads (made when the first chunk is read) or decoded and waiting: as soon
// as the front chunk has been handed out, the next record is read and
// submitted. The window holds at least `threads` chunks and, while they are
// small, more of them within kIndexedWindowBytes, never more than
// kIndexedWindowMaxChunks. With one thread each chunk is decoded on the
// calling thread when its record has been read.
//
// Failures come out in stream order: the chunks before the first failing
// record are handed out, then its error; nothing of a chunk at or after a
// failure. A read never spans two chunks. The end comes only from the end
// record followed by the end of `inner`. After a failed read every further
// read fails with the chunk error.
//
// The first `threads` chunks are admitted whatever their size, so the window
// is bounded by `threads` chunks at their largest (input and output buffers
// of about 16 MiB each): about 4 x 32 MiB with four threads, and the spare
// buffers kept for reuse (at most `threads` of each kind) as much again.
// kIndexedWindowBytes only bounds what goes beyond those chunks; counting
// them too would leave one large chunk decoding at a time.
inline constexpr std::size_t kIndexedWindowBytes = std::size_t{16} << 20;
inline constexpr std::size_t kIndexedWindowMaxChunks = 64;

class IndexedBrotliReader final : public support::ByteReader {
 public:
  // `start_thread` starts the pool's threads; empty means std::thread.
  IndexedBrotliReader(std::unique_ptr<support::ByteReader> inner, std::uint8_t window_bits,
                      std::size_t threads, DecoderThreadStarter start_thread = {});
  ~IndexedBrotliReader() override;
  IndexedBrotliReader(const IndexedBrotliReader&) = delete;
  IndexedBrotliReader& operator=(const IndexedBrotliReader&) = delete;

  support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override;

 private:
  class Pool;
  struct Slot;

  // Reads and submits records while the window has room. A failure is kept
  // in `read_failure_`, to be returned once the chunks before it are out.
  void fill_window();
  void fill_window_once();
  support::Result<IndexedChunkHeader, support::IoError> read_header();
  support::Result<void, support::IoError> read_end_record(const IndexedChunkHeader& header);
  bool window_has_room(std::size_t chunk_bytes) const;
  support::Result<void, support::IoError> submit(std::unique_ptr<Slot> slot);
  // Waits until the front chunk is decoded, decoding it here when no pool
  // thread has started it yet.
  void finish_front();
  void release_front();
  // A buffer of `size` bytes, reused from `spares` when there is one.
  static ChunkBuffer take_spare(std::vector<ChunkBuffer>& spares, std::size_t size);
  void recycle(std::vector<ChunkBuffer>& spares, ChunkBuffer buffer);

  std::deque<std::unique_ptr<Slot>> window_;
  std::unique_ptr<support::ByteReader> inner_;
  std::size_t threads_;
  DecoderThreadStarter start_thread_;
  std::uint64_t next_index_ = 0;
  bool end_seen_ = false;
  bool failed_ = false;
  std::string prefix_;
  // A record header read while the window was full.
  std::optional<IndexedChunkHeader> pending_;
  std::optional<support::IoError> read_failure_;
  // Buffer bytes held by the chunks of the window.
  std::size_t window_bytes_ = 0;
  // Buffers of chunks already handed out, at most `threads` of each kind,
  // and the decoder memory of the calling thread.
  std::vector<ChunkBuffer> spare_inputs_;
  std::vector<ChunkBuffer> spare_outputs_;
  DecoderArena arena_;
  // Last, so that its threads end before the window they decode into.
  std::unique_ptr<Pool> pool_;
};

}  // namespace delta_update
