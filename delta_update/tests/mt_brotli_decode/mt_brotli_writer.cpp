/*
 * Builds test inputs for the indexed brotli decoder. Chunk payloads come either from libbrotlienc
 * or from hand-written uncompressed and metadata meta-blocks laid out bit by bit with BitWriter.
 * Each payload is wrapped in a Record carrying its index, both lengths and its SHA-256. A
 * Container then joins indexed_brotli_header(window_bits) with the chunk records, an end record,
 * an end byte and a trailer, and any of these may be altered first. plain_decode gives
 * libbrotlidec's reference verdict on a stream, and sample_text and random_bytes give repeatable
 * data from a seeded mt19937.
 */
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <stdexcept>

#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"

namespace delta_update::indexed_test {

namespace {

// 2^24 = 16777216 bytes, the most that six MLEN nibbles or three MSKIPLEN bytes can express;
// stored_chunk splits data at this size and metadata_padding caps each block at it.
constexpr std::size_t kMaxMetaBlockLen = std::size_t{1} << 24;

// Writes bit fields least significant bit first, as a brotli stream does.
class BitWriter {
 public:
  // Appends the low `n` bits of `value`, and starts a new zero byte whenever bits_ reaches a
  // multiple of 8. For example, put(1, 0) followed by put(2, 3) leaves the single byte 0x06.
  void put(unsigned n, std::uint64_t value) {
    for (unsigned i = 0; i < n; ++i) {
      if (bits_ % 8 == 0) out_.push_back('\0');
      if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (1 << (bits_ % 8)));
      ++bits_;
    }
  }
  // The bytes so far, the last one padded with zero bits.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  // Total bits written; bits_ % 8 is the next free bit in out_.back().
  std::size_t bits_ = 0;
};

// A non-last metadata meta-block of `skip` bytes of 'm'. The header holds 6 bits plus one byte per
// MSKIPLEN byte, and take() pads it with zeros, so it is 1 + skip_bytes bytes long. For example,
// skip 300 gives skip_bytes 2, stores 299 in 16 bits, and yields 3 + 300 bytes.
std::string metadata_block(std::size_t skip) {
  BitWriter bits;
  bits.put(1, 0);  // ISLAST
  bits.put(2, 3);  // MNIBBLES: metadata
  bits.put(1, 0);  // reserved
  unsigned skip_bytes = 0;
  // Uses the fewest bytes that hold skip - 1, so a length of two or more bytes never has a zero
  // top byte: skip 256 stores 255 in one byte, and skip 257 stores 256 in two.
  if (skip > 0) skip_bytes = skip <= 0x100 ? 1 : skip <= 0x10000 ? 2 : 3;
  bits.put(2, skip_bytes);
  if (skip > 0) bits.put(8 * skip_bytes, skip - 1);
  return bits.take() + std::string(skip, 'm');
}

// The header size metadata_block writes for `skip`; it must keep the same thresholds as the byte
// count chosen there.
std::size_t metadata_header_len(std::size_t skip) {
  return skip == 0 ? 1 : skip <= 0x100 ? 2 : skip <= 0x10000 ? 3 : 4;
}

// Drives BrotliEncoderCompressStream with `op` through a 64 KiB stack buffer, appending what each
// pass produced, and throws if the encoder reports failure.
std::string encode(BrotliEncoderState* state, BrotliEncoderOperation op, std::string_view in) {
  std::string out;
  std::size_t available_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  for (;;) {
    std::uint8_t buffer[65536];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(state, op, &available_in, &next_in, &available_out, &next_out,
                                     nullptr)) {
      throw std::runtime_error("brotli encoder failed");
    }
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    // Using up the input is not enough to stop, because the encoder can still hold more output
    // than one buffer took.
    if (available_in == 0 && !BrotliEncoderHasMoreOutput(state)) return out;
  }
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, `len` comes back as 32.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string compress_chunk(std::string_view data, int window_bits, int quality) {
  // The unique_ptr destroys the encoder on every exit, including the throws below.
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN,
                            static_cast<std::uint32_t>(window_bits));
  // A flush before any input gives the stream header padded to a byte
  // boundary by an empty metadata block. The container's prefix stands in for
  // it, so it is dropped, and the meta-blocks that follow start on a byte.
  const std::string head = encode(state.get(), BROTLI_OPERATION_FLUSH, {});
  // A stream header of any size other than 1 or 2 bytes is rejected.
  if (head.empty() || head.size() > 2) throw std::runtime_error("unexpected brotli stream header");
  // Flushing again ends the chunk on a byte boundary without a last meta-block.
  return encode(state.get(), BROTLI_OPERATION_FLUSH, data);
}

// Each piece of at most 2^24 bytes becomes an uncompressed meta-block: ISLAST 0, the MNIBBLES
// code, MLEN - 1, ISUNCOMPRESSED 1, the zero padding from take(), then the raw bytes. Empty data
// cannot be written this way, since only len - 1 is stored, so a 1-byte empty metadata block takes
// its place.
std::string stored_chunk(std::string_view data) {
  if (data.empty()) return metadata_padding(1);
  std::string out;
  while (!data.empty()) {
    const std::size_t len = std::min(data.size(), kMaxMetaBlockLen);
    // Uses the fewest nibbles that hold len - 1; for example, len 70000 gives 69999 >= 65536 and
    // so 5 nibbles. The header is 4n + 4 bits, which comes to 3 bytes for 4 or 5 nibbles and 4
    // bytes for 6.
    const unsigned nibbles = len - 1 < (1u << 16) ? 4 : len - 1 < (1u << 20) ? 5 : 6;
    BitWriter bits;
    bits.put(1, 0);            // ISLAST
    bits.put(2, nibbles - 4);  // MNIBBLES
    bits.put(4 * nibbles, len - 1);
    bits.put(1, 1);  // ISUNCOMPRESSED
    out += bits.take();
    out.append(data.substr(0, len));
    data.remove_prefix(len);
  }
  return out;
}

// Produces exactly `size` bytes. It uses one block whose header size h matches size - h where such
// an h exists, and otherwise peels off 1-byte empty blocks. For example, 258 becomes one 2-byte
// header plus 256, and 259 fits no header, so it becomes a 1-byte block and then that same 258
// split.
std::string metadata_padding(std::size_t size) {
  std::string out;
  while (size > 0) {
    // At exactly 4 + 2^24 the loop below still fits one block with a 4-byte header, so only larger
    // sizes are split here.
    if (size > 4 + kMaxMetaBlockLen) {
      out += metadata_block(kMaxMetaBlockLen);
      size -= 4 + kMaxMetaBlockLen;
      continue;
    }
    bool done = false;
    for (std::size_t header : {4, 3, 2}) {
      if (size > header && metadata_header_len(size - header) == header) {
        out += metadata_block(size - header);
        size = 0;
        done = true;
        break;
      }
    }
    if (!done) {
      out += metadata_block(0);
      size -= 1;
    }
  }
  return out;
}

// Fields are written as they stand and nothing is checked. With the default 2-byte magic and a
// 32-byte digest the header is 2 + 8 + 4 + 4 + 32 = 50 bytes, but changing magic or
// compressed_sha256 changes its size.
std::string Record::header() const {
  std::string out = magic;
  put_le(out, chunk_index, 8);
  put_le(out, compressed_len, 4);
  put_le(out, decompressed_len, 4);
  out += compressed_sha256;
  return out;
}

// The digest is taken before `compressed` is moved into the record, because the move leaves the
// parameter unusable. The payload size is narrowed to 32 bits.
Record make_record(std::uint64_t index, std::string compressed, std::uint32_t decompressed_len) {
  Record record;
  record.chunk_index = index;
  record.compressed_len = static_cast<std::uint32_t>(compressed.size());
  record.decompressed_len = decompressed_len;
  record.compressed_sha256 = sha256(compressed);
  record.compressed = std::move(compressed);
  return record;
}

// Its index is the chunk count, its payload is empty, both lengths are zero, and its digest is
// that of the empty string.
Record make_end_record(std::uint64_t chunk_count) { return make_record(chunk_count, "", 0); }

std::string Container::body() const {
  std::string out;
  for (const auto& chunk : chunks) out += chunk.bytes();
  out += end.bytes();
  out += end_byte;
  out += trailer;
  return out;
}

std::string Container::bytes() const { return indexed_brotli_header(window_bits) + body(); }

// Sums header and payload sizes of the chunks before `i`, so any `i` at or past chunks.size()
// gives the end record's offset. For example, two default records with 100- and 20-byte payloads
// put record 2 at 150 + 70 = 220.
std::size_t Container::record_offset(std::size_t i) const {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < i && k < chunks.size(); ++k) {
    offset += chunks[k].header().size() + chunks[k].compressed.size();
  }
  return offset;
}

Container make_container(const std::vector<std::string>& pieces, std::uint8_t window_bits,
                         int quality) {
  Container container;
  container.window_bits = window_bits;
  for (const auto& piece : pieces) {
    std::string compressed =
        quality == kStored ? stored_chunk(piece) : compress_chunk(piece, window_bits, quality);
    container.chunks.push_back(make_record(container.chunks.size(), std::move(compressed),
                                           static_cast<std::uint32_t>(piece.size())));
  }
  container.end = make_end_record(container.chunks.size());
  return container;
}

// Feeds the whole stream at once and loops only while the decoder wants more output. It therefore
// returns on success, on error, or on NEEDS_MORE_INPUT for a truncated stream, and unused_input
// counts the bytes left past the point where decoding stopped.
PlainDecode plain_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::string output;
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[65536];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    output.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  return {result, available_in, std::move(output)};
}

std::string sample_text(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "install ", "update ", "package ", "delta ", "manifest ", "chunk ", "brotli ",
      "the ",     "of ",     "and ",     "a ",     "\n",        "0123 ",  "quillar ",
  };
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += kWords[rng() % std::size(kWords)];
  out.resize(size);
  return out;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // Keeps the low 8 bits of each draw.
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

}  // namespace delta_update::indexed_test
