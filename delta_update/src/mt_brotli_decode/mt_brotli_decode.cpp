/*
 * Supports decoding an indexed brotli format in chunks on several threads. A stream starts with a
 * brotli metadata block whose bytes depend on the window size and carry a fixed magic, and each
 * chunk has a header giving its index, lengths and the SHA-256 of its compressed bytes.
 * indexed_brotli_header builds the expected start, and match_indexed_brotli_header recognizes it
 * by trying every window. decode_indexed_chunk checks a chunk's hash and then decodes it in one
 * call into a ChunkBuffer, optionally taking large decoder allocations from a DecoderArena that
 * keeps a few freed blocks for reuse.
 */
#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"

#include <brotli/decode.h>
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "support/broken_invariant.hpp"
#include "support/sha256.hpp"

namespace delta_update {

namespace {

// Little-endian: the bytes 01 02 give 0x0201.
std::uint64_t load_le(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return value;
}

}  // namespace

support::IoError invalid_indexed_chunk() {
  return support::IoError::custom(support::IoErrorKind::InvalidData,
                                  std::string(kInvalidIndexedBrotliChunk));
}

// Emits the low n bits of value, rounded up to whole bytes, least significant first; n of 18 gives
// 3 bytes.
std::string push_bits(unsigned n, std::uint32_t value) {
  if (n > 32) support::broken_invariant("invariant: at most 32 bits are pushed at once");
  std::string out;
  for (unsigned i = 0; i < (n + 7) / 8; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return out;
}

std::string indexed_brotli_header(std::uint8_t window_bits) {
  const unsigned w = window_bits;
  if (w < kIndexedBrotliMinWindow || w > kIndexedBrotliMaxWindow) {
    support::broken_invariant("invariant: brotli window size must be 10 to 24");
  }
  // The WBITS field of the brotli stream header.
  unsigned field_len;
  std::uint32_t field;
  // Window 22 takes the last branch: field_len 4 and field 11.
  if (w == 16) {
    field_len = 1;
    field = 0;
  } else if (w == 17) {
    field_len = 7;
    field = 1;
  } else if (w >= 18) {
    field_len = 4;
    field = 2 * w - 33;
  } else {
    field_len = 7;
    field = 16 * w - 127;
  }
  // A metadata block that is not the last, one length byte, 8 bytes long.
  constexpr std::uint32_t kMagicBlockHeader = 0x1d6;
  // For window 22: 11 | (0x1d6 << 4) is 0x1d6b, pushed as 18 bits, giving the bytes 6b 1d 00
  // before the magic.
  std::string out = push_bits(field_len + 14, field | (kMagicBlockHeader << field_len));
  out.append(kIndexedBrotliMagic);
  return out;
}

std::optional<IndexedBrotliPrefix> match_indexed_brotli_header(std::string_view first_bytes) {
  // The first window whose prefix matches wins; size tells the caller how many bytes the prefix
  // occupies.
  for (unsigned w = kIndexedBrotliMinWindow; w <= kIndexedBrotliMaxWindow; ++w) {
    const std::string prefix = indexed_brotli_header(static_cast<std::uint8_t>(w));
    if (first_bytes.starts_with(prefix)) {
      return IndexedBrotliPrefix{static_cast<std::uint8_t>(w), prefix.size()};
    }
  }
  return std::nullopt;
}

std::size_t indexed_brotli_threads() {
  // The CPUs this thread may run on; the processor count when they cannot be
  // read, and 1 when neither can.
  std::size_t available = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    available = static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  if (available == 0) available = std::thread::hardware_concurrency();
  // Never fewer than 1 or more than kIndexedMaxThreads.
  return std::clamp<std::size_t>(available, 1, kIndexedMaxThreads);
}

// The caller must supply 18 bytes plus the digest's size. Two fixed leading bytes are checked,
// followed by an 8-byte index, two 4-byte lengths and the digest.
std::optional<IndexedChunkHeader> parse_indexed_chunk_header(const char* bytes) {
  if (static_cast<std::uint8_t>(bytes[0]) != 0xd6 || static_cast<std::uint8_t>(bytes[1]) != 0x0b) {
    return std::nullopt;
  }
  IndexedChunkHeader header;
  header.chunk_index = load_le(bytes + 2, 8);
  // The value comes from four bytes, so the cast cannot lose bits.
  header.compressed_len = static_cast<std::uint32_t>(load_le(bytes + 10, 4));
  header.decompressed_len = static_cast<std::uint32_t>(load_le(bytes + 14, 4));
  std::memcpy(header.compressed_sha256.data(), bytes + 18, header.compressed_sha256.size());
  return header;
}

ChunkBuffer ChunkBuffer::allocate(std::size_t size) {
  return ChunkBuffer{std::make_unique_for_overwrite<char[]>(size), size, size};
}

// Only grows, and old contents are not kept. The old memory is freed first and capacity zeroed, so
// a throwing allocation leaves the buffer empty but consistent.
void ChunkBuffer::resize_for_overwrite(std::size_t new_size) {
  if (new_size > capacity) {
    bytes.reset();
    capacity = 0;
    bytes = std::make_unique_for_overwrite<char[]>(new_size);
    capacity = new_size;
  }
  size = new_size;
}

namespace {

// Every block starts with its size, kept in a header that preserves malloc's alignment.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);
// Smaller blocks are left to malloc, which serves them without mapping memory.
constexpr std::size_t kArenaMinBlock = std::size_t{64} << 10;
constexpr std::size_t kArenaMaxSpare = 4;

}  // namespace

DecoderArena::~DecoderArena() {
  for (const Block& block : spare_) std::free(block.base);
}

void* DecoderArena::allocate(void* opaque, std::size_t size) {
  auto& arena = *static_cast<DecoderArena*>(opaque);
  void* base = nullptr;
  // A reused block may be larger than asked for; its real size is recorded so that release returns
  // the whole block.
  std::size_t block_size = size;
  if (size >= kArenaMinBlock) {
    // The smallest spare block that fits.
    auto best = arena.spare_.end();
    for (auto it = arena.spare_.begin(); it != arena.spare_.end(); ++it) {
      if (it->size >= size && (best == arena.spare_.end() || it->size < best->size)) best = it;
    }
    if (best != arena.spare_.end()) {
      base = best->base;
      block_size = best->size;
      arena.spare_.erase(best);
    }
  }
  if (base == nullptr) {
    // Prevents size + kBlockHeader from wrapping around.
    if (size > SIZE_MAX - kBlockHeader) return nullptr;
    base = std::malloc(size + kBlockHeader);
    if (base == nullptr) return nullptr;
  }
  // The size sits just before the address handed out, where release reads it back.
  std::memcpy(base, &block_size, sizeof block_size);
  return static_cast<char*>(base) + kBlockHeader;
}

void DecoderArena::release(void* opaque, void* address) {
  if (address == nullptr) return;
  auto& arena = *static_cast<DecoderArena*>(opaque);
  void* base = static_cast<char*>(address) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  // Blocks below kArenaMinBlock never enter spare_, so reuse by allocate always finds large
  // blocks.
  if (size >= kArenaMinBlock) {
    // push_back can throw bad_alloc; the block is then freed below instead of kept.
    try {
      if (arena.spare_.size() < kArenaMaxSpare) {
        arena.spare_.push_back(Block{base, size});
        return;
      }
    } catch (const std::bad_alloc&) {
      // Not kept, then.
    }
  }
  std::free(base);
}

// Uses a fresh buffer and no arena.
support::Result<ChunkBuffer, support::IoError> decode_indexed_chunk(const ChunkJob& job) {
  ChunkBuffer output;
  if (auto decoded = decode_indexed_chunk(job, output, nullptr); !decoded) {
    return support::fail(std::move(decoded.error()));
  }
  return output;
}

support::Result<void, support::IoError> decode_indexed_chunk(const ChunkJob& job,
                                                             ChunkBuffer& output,
                                                             DecoderArena* arena) {
  if (job.data_start > job.data_end || job.data_end > job.input.size) {
    support::broken_invariant("invariant: chunk data range lies inside its input");
  }
  const char* input = job.input.bytes.get();
  // The hash is checked before any decoding, over data_start to data_end only.
  if (support::sha256_digest(input + job.data_start, job.data_end - job.data_start) !=
      job.compressed_sha256) {
    return support::fail(invalid_indexed_chunk());
  }

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      nullptr, &BrotliDecoderDestroyInstance);
  try {
    // One spare byte, so that output longer than announced shows as a wrong count.
    output.resize_for_overwrite(std::size_t{job.decompressed_len} + 1);
  } catch (const std::bad_alloc&) {
    return support::fail(support::IoError::bare(support::IoErrorKind::OutOfMemory));
  }
  if (arena != nullptr) {
    decoder.reset(
        BrotliDecoderCreateInstance(&DecoderArena::allocate, &DecoderArena::release, arena));
  } else {
    decoder.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  }
  if (!decoder) return support::fail(support::IoError::bare(support::IoErrorKind::OutOfMemory));

  // The decoder is given the whole input from its start and must consume all of it.
  std::size_t available_in = job.input.size;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input);
  std::size_t available_out = output.size;
  auto* next_out = reinterpret_cast<std::uint8_t*>(output.bytes.get());
  // A single call with all input and output: a result other than success, such as needing more
  // output, is rejected.
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  const std::size_t produced = output.size - available_out;
  // With decompressed_len 100 the buffer holds 101 bytes: producing 101 bytes, or 99, fails this
  // check.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 ||
      produced != job.decompressed_len) {
    return support::fail(invalid_indexed_chunk());
  }
  output.size = produced;
  return {};
}

}  // namespace delta_update
