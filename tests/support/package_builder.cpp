/*
 * Produces test packages as raw bytes. tar_header_block lays out one 512-byte header with octal
 * numbers and a computed checksum; TarWriter appends headers, bodies and padding to one growing
 * string, putting GNU 'L'/'K' members or a pax member first when a path or link target exceeds 100
 * bytes. The brotli helpers compress a whole buffer at once, or a stream whose run of zeros is fed
 * in 1 MiB chunks; incompressible_bytes gives seeded pseudo-random filler.
 */
#include "tests/support/package_builder.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace tests::support {

namespace {

// Every header and every padded body is a multiple of this size.
constexpr std::size_t kBlock = 512;

void put(std::string& block, std::size_t offset, std::size_t size, std::string_view text) {
  // Copies at most `size` bytes; a shorter text leaves the rest of the field as it was, which in a
  // fresh block is NUL.
  std::memcpy(block.data() + offset, text.data(), std::min(size, text.size()));
}

// Octal, zero-padded, ending with a NUL; base-256 when it does not fit.
void put_number(std::string& block, std::size_t offset, std::size_t size, std::uint64_t value) {
  // Pads to size-1 octal digits, leaving the last byte NUL. In the 12-byte size field 11 digits
  // hold up to 8589934591; 8589934592 needs 12 digits and takes the base-256 branch.
  const std::string text = fmt::format("{:0{}o}", value, size - 1);
  if (text.size() <= size - 1) {
    put(block, offset, size, text);
    return;
  }
  // Writes the value big-endian into the last size-1 bytes, then marks the field binary with 0x80
  // in its first byte; higher bits that do not fit are dropped.
  for (std::size_t i = size; i-- > 1;) {
    block[offset + i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  block[offset] = static_cast<char>(0x80);
}

std::string padding(std::size_t size) {
  // Zeros up to the next block boundary: 0 for a size of 0 or 512, 511 for 513.
  return std::string((kBlock - size % kBlock) % kBlock, '\0');
}

}  // namespace

std::string tar_header_block(const TarHeader& h) {
  std::string block(kBlock, '\0');
  put(block, 0, 100, h.name);
  if (h.raw_mode) {
    // Copied as text without conversion, so a non-numeric string lands in the field; bytes past 8
    // are cut.
    put(block, 100, 8, *h.raw_mode);
  } else {
    put_number(block, 100, 8, h.mode);
  }
  put_number(block, 108, 8, 0);  // uid
  put_number(block, 116, 8, 0);  // gid
  put_number(block, 124, 12, h.size.value_or(0));
  put_number(block, 136, 12, h.mtime);
  block[156] = h.type_flag;
  put(block, 157, 100, h.link_name);
  if (h.gnu_magic) {
    // The GNU form writes no prefix field, so h.prefix only takes effect with ustar magic.
    put(block, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    put(block, 257, 8,
        std::string_view("ustar\0"
                         "00",
                         8));
    put(block, 345, 155, h.prefix);
  }
  // The checksum sums the block with its own field read as eight spaces, so the spaces go in
  // before summing.
  put(block, 148, 8, "        ");
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  // Adding one makes the stored value disagree with the real byte sum.
  if (h.bad_checksum) sum += 1;
  // Six octal digits, then NUL and space; even 512 bytes of 0xFF sum to 130560, octal 377000,
  // which fits.
  put(block, 148, 8, fmt::format("{:06o}", sum));
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

std::string pax_record(std::string_view key, std::string_view value) {
  // The length counts its own digits.
  const std::size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return fmt::format("{} {}={}\n", length, key, value);
}

TarWriter& TarWriter::member(const TarHeader& header, std::string_view body) {
  TarHeader h = header;
  // An explicit size is kept even when it disagrees with the body, while padding follows the real
  // body length.
  if (!h.size) h.size = body.size();
  out_ += tar_header_block(h);
  out_ += body;
  out_ += padding(body.size());
  return *this;
}

TarWriter& TarWriter::entry(std::string_view path, char type_flag, std::uint32_t mode,
                            std::string_view link_name, std::string_view body, LongName form) {
  const bool long_path = path.size() > 100;
  const bool long_link = link_name.size() > 100;
  // The GNU form writes the link-target record before the path record; the pax form puts both keys
  // in one 'x' member. Either way the main header keeps the first 100 bytes of each.
  if (form == LongName::Gnu) {
    if (long_link) gnu_long_link(link_name);
    if (long_path) gnu_long_name(path);
  } else if (long_path || long_link) {
    std::vector<std::pair<std::string, std::string>> records;
    if (long_path) records.emplace_back("path", std::string(path));
    if (long_link) records.emplace_back("linkpath", std::string(link_name));
    pax(records);
  }
  TarHeader h;
  h.name = std::string(path.substr(0, 100));
  h.type_flag = type_flag;
  h.mode = mode;
  h.link_name = std::string(link_name.substr(0, 100));
  // GNU magic is set only when a GNU long-name record precedes this header.
  h.gnu_magic = form == LongName::Gnu && (long_path || long_link);
  return member(h, body);
}

TarWriter& TarWriter::file(std::string_view path, std::string_view body, std::uint32_t mode,
                           LongName form) {
  return entry(path, '0', mode, {}, body, form);
}

TarWriter& TarWriter::directory(std::string_view path, std::uint32_t mode) {
  // Directories and hard links always use the GNU form for long names.
  return entry(path, '5', mode, {}, {}, LongName::Gnu);
}

TarWriter& TarWriter::symlink(std::string_view path, std::string_view target, LongName form) {
  return entry(path, '2', 0777, target, {}, form);
}

TarWriter& TarWriter::hard_link(std::string_view path, std::string_view target) {
  return entry(path, '1', 0644, target, {}, LongName::Gnu);
}

TarWriter& TarWriter::gnu_long_name(std::string_view path) {
  TarHeader h;
  h.name = "././@LongLink";
  h.type_flag = 'L';
  h.gnu_magic = true;
  std::string body(path);
  // The body carries a terminating NUL, and the size field counts it.
  body += '\0';
  return member(h, body);
}

TarWriter& TarWriter::gnu_long_link(std::string_view target) {
  TarHeader h;
  h.name = "././@LongLink";
  h.type_flag = 'K';
  h.gnu_magic = true;
  std::string body(target);
  body += '\0';
  return member(h, body);
}

TarWriter& TarWriter::pax(const std::vector<std::pair<std::string, std::string>>& records,
                          char type_flag) {
  std::string body;
  // Records keep the given order under one header named "PaxHeaders/record".
  for (const auto& [key, value] : records) body += pax_record(key, value);
  TarHeader h;
  h.name = "PaxHeaders/record";
  h.type_flag = type_flag;
  return member(h, body);
}

TarWriter& TarWriter::raw(std::string_view bytes) {
  // Appended unpadded, so the caller keeps block alignment.
  out_ += bytes;
  return *this;
}

TarWriter& TarWriter::finish() {
  out_ += std::string(2 * kBlock, '\0');
  return *this;
}

std::string brotli_compress(std::string_view data, int quality, int window_bits) {
  // Sized to the encoder's worst case plus slack; size is updated to the bytes actually written
  // and the string shrunk to it.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::fputs("brotli_compress: BrotliEncoderCompress failed\n", stderr);
    std::abort();
  }
  out.resize(size);
  return out;
}

std::string brotli_compress_with_zeros(std::string_view head, std::uint64_t zeros,
                                       std::string_view tail, int quality) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (encoder == nullptr) std::abort();
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 24);
  std::string out;
  std::vector<std::uint8_t> buffer(1 << 16);
  // Each call loops until all input is taken and no output is pending; with FINISH it also runs
  // until the stream is closed. Output passes through one 64 KiB buffer.
  const auto feed = [&](std::string_view bytes, BrotliEncoderOperation op) {
    std::size_t in_left = bytes.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    do {
      std::size_t out_left = buffer.size();
      std::uint8_t* next_out = buffer.data();
      if (!BrotliEncoderCompressStream(encoder, op, &in_left, &in, &out_left, &next_out, nullptr)) {
        std::fputs("brotli_compress_with_zeros: BrotliEncoderCompressStream failed\n", stderr);
        std::abort();
      }
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - out_left);
    } while (in_left > 0 || BrotliEncoderHasMoreOutput(encoder) ||
             (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
  };
  feed(head, BROTLI_OPERATION_PROCESS);
  // Zeros go in 1 MiB at a time, so memory stays fixed however many are asked for; 2.5 MiB is fed
  // as 1, 1 and 0.5 MiB.
  const std::string block(1 << 20, '\0');
  for (std::uint64_t left = zeros; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    feed(std::string_view(block.data(), n), BROTLI_OPERATION_PROCESS);
    left -= n;
  }
  feed(tail, BROTLI_OPERATION_FINISH);
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

std::string incompressible_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Each byte is the low 8 bits of one mt19937 output, so a seed gives the same bytes every time.
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace tests::support
