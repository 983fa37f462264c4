#pragma once

// Builds packages for tests: tar archives with ustar, GNU long-name and pax
// records, any type flag and deliberately broken header fields, and plain
// brotli streams.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::support {

// The fields of one header block.
struct TarHeader {
  std::string name;    // the 100-byte name field (cut to fit)
  std::string prefix;  // the ustar prefix field (cut to 155 bytes)
  char type_flag = '0';
  std::uint32_t mode = 0644;
  // Replaces the 8 bytes of the mode field (padded with NULs), for example
  // with text that is not a number.
  std::optional<std::string> raw_mode;
  // The size field; the body's size when absent.
  std::optional<std::uint64_t> size;
  std::string link_name;  // the 100-byte link name field (cut to fit)
  std::uint64_t mtime = 0;
  bool gnu_magic = false;     // "ustar  \0" instead of "ustar\0" "00"
  bool bad_checksum = false;  // store a checksum that does not match
};

// One header block of 512 bytes.
std::string tar_header_block(const TarHeader& header);

// "<length> <key>=<value>\n"
std::string pax_record(std::string_view key, std::string_view value);

enum class LongName { Gnu, Pax };

class TarWriter {
 public:
  // A header followed by the body and its padding.
  TarWriter& member(const TarHeader& header, std::string_view body = {});

  // Regular files, directories and links. A path (or link target) longer
  // than 100 bytes is written in the chosen long-name form.
  TarWriter& file(std::string_view path, std::string_view body, std::uint32_t mode = 0644,
                  LongName form = LongName::Gnu);
  TarWriter& directory(std::string_view path, std::uint32_t mode = 0755);
  TarWriter& symlink(std::string_view path, std::string_view target, LongName form = LongName::Gnu);
  TarWriter& hard_link(std::string_view path, std::string_view target);

  // Extension records on their own, describing the next member.
  TarWriter& gnu_long_name(std::string_view path);    // type 'L'
  TarWriter& gnu_long_link(std::string_view target);  // type 'K'
  TarWriter& pax(const std::vector<std::pair<std::string, std::string>>& records,
                 char type_flag = 'x');

  TarWriter& raw(std::string_view bytes);
  // The end-of-archive marker: two zero blocks.
  TarWriter& finish();

  const std::string& bytes() const { return out_; }

 private:
  TarWriter& entry(std::string_view path, char type_flag, std::uint32_t mode,
                   std::string_view link_name, std::string_view body, LongName form);

  std::string out_;
};

// A plain brotli stream of `data`.
std::string brotli_compress(std::string_view data, int quality = 9, int window_bits = 22);
// One brotli stream of `head`, `zeros` NUL bytes and `tail`, compressed as
// it goes, so that gigabytes of zeros cost a few KiB and little memory.
std::string brotli_compress_with_zeros(std::string_view head, std::uint64_t zeros,
                                       std::string_view tail, int quality = 5);

// Bytes that do not compress, the same for the same seed, so that a package
// or an answer is as large as the bytes in it.
std::string incompressible_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace tests::support
