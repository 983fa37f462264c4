#pragma once

// A streaming reader of tar archives (ustar, GNU and pax). It gives each
// member with its raw header, resolving GNU long names ('L', 'K') and pax
// 'x' records into the member they describe, and stops at the first zero
// block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/byte_stream.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace delta_update {

inline constexpr std::size_t kTarBlockSize = 512;
// Long-name and pax records larger than this are refused.
inline constexpr std::uint64_t kTarMaxExtensionRecord = 1024 * 1024;

class TarReader;

// The member that the reader is at. Its body reads at most `size()` bytes
// and ends early (returns 0) only when the archive itself ends early; the
// next `TarReader::next` then fails.
class TarMember final : public support::ByteReader {
 public:
  using Header = std::array<char, kTarBlockSize>;

  // The raw type flag ('0', '\0', '5', '2', 'g', ...).
  char type_flag() const { return static_cast<char>(header_[156]); }
  bool is_regular_file() const { return type_flag() == '0' || type_flag() == '\0'; }
  // The path bytes, with long-name and pax path records applied.
  const std::string& path() const { return path_; }
  // The link name bytes, with long-link and pax linkpath records applied.
  const std::string& link_name() const { return link_name_; }
  std::uint64_t size() const { return size_; }
  // The mode field; an error when the field cannot be read as a number.
  support::Result<std::uint32_t, support::IoError> mode() const;
  const Header& header() const { return header_; }
  // Body bytes not read yet.
  std::uint64_t remaining() const { return remaining_; }

  support::ByteReader& body() { return *this; }
  support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override;

 private:
  friend class TarReader;

  support::ByteReader* input_ = nullptr;
  Header header_{};
  std::string path_;
  std::string link_name_;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
};

class TarReader {
 public:
  explicit TarReader(support::ByteReader& input) : input_(input) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Moves to the next member, skipping what is left of the current one and
  // its padding. Null at the end of the archive. The member stays valid
  // until the next call. After an error every further call fails with it.
  // A member whose size with its padding goes past the largest archive that
  // can follow its header is refused: its end, and so the next header, could
  // not be found.
  support::Result<TarMember*, support::IoError> next();

 private:
  support::Result<TarMember*, support::IoError> advance();
  support::Result<void, support::IoError> skip(std::uint64_t count);
  // Reads one header block; false at the end of the archive.
  support::Result<bool, support::IoError> read_header(TarMember::Header& header);
  support::Result<std::string, support::IoError> read_record(std::uint64_t size,
                                                             std::string_view what);

  // The archive's input, counting the bytes taken from it.
  class CountedInput final : public support::ByteReader {
   public:
    explicit CountedInput(support::ByteReader& input) : input_(input) {}
    support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override;
    std::uint64_t count() const { return count_; }

   private:
    support::ByteReader& input_;
    std::uint64_t count_ = 0;
  };

  CountedInput input_;
  TarMember member_;
  bool started_ = false;
  bool ended_ = false;
  std::optional<support::IoError> failed_;
};

// Parses a numeric header field: octal text (leading spaces, ended by a
// space or NUL) or the GNU base-256 form. Nullopt when it cannot be read.
std::optional<std::uint64_t> parse_tar_number(std::string_view field);

}  // namespace delta_update
