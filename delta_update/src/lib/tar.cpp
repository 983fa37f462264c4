/*
 * Reads tar archives as a stream of 512-byte header blocks, each followed by a body padded to a
 * whole block. TarReader::next calls advance, which first skips whatever the caller left unread of
 * the previous member plus its padding. It then reads headers until one describes a real member,
 * reading GNU 'L'/'K' and pax 'x' records whole and holding their values until that member
 * arrives, where they replace the header's path, link name and size. A single TarMember is
 * refilled on every call and reads from the same counted input, so it is valid only until the next
 * call.
 */
#include "delta_update/src/lib/tar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "support/debug_text.hpp"

namespace delta_update {

namespace {

using support::IoError;
using support::IoErrorKind;

// Offsets of the header fields.
constexpr std::size_t kNameOffset = 0, kNameSize = 100;
constexpr std::size_t kModeOffset = 100, kModeSize = 8;
constexpr std::size_t kSizeOffset = 124, kSizeSize = 12;
constexpr std::size_t kChecksumOffset = 148, kChecksumSize = 8;
// Starts at 157 because byte 156, between the checksum and this field, holds the type flag.
constexpr std::size_t kLinkNameOffset = 157, kLinkNameSize = 100;
// is_ustar compares six bytes from here; the version bytes after them are not checked.
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kPrefixOffset = 345, kPrefixSize = 155;

IoError archive_error(std::string text) {
  return IoError::custom(IoErrorKind::Other, std::move(text));
}

// UnexpectedEof marks input that stopped short, as distinct from malformed content, which is
// reported with Other.
IoError truncated(std::string text) {
  return IoError::custom(IoErrorKind::UnexpectedEof, std::move(text));
}

// No bounds check: callers pass only the constant offsets above, all inside the 512-byte header.
std::string_view field(const TarMember::Header& header, std::size_t offset, std::size_t size) {
  return std::string_view(header.data() + offset, size);
}

// A text field ends at its first NUL.
std::string_view text_field(const TarMember::Header& header, std::size_t offset, std::size_t size) {
  const std::string_view f = field(header, offset, size);
  // find gives npos when there is no NUL, so min keeps the whole field; a 100-byte name that fills
  // its field has no terminator.
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

bool is_ustar(const TarMember::Header& header) {
  // POSIX ustar ("ustar\0" "00"); the GNU form ("ustar " " \0") has no prefix.
  return std::memcmp(header.data() + kMagicOffset, "ustar\0", 6) == 0;
}

std::string header_path(const TarMember::Header& header) {
  const std::string_view name = text_field(header, kNameOffset, kNameSize);
  if (is_ustar(header)) {
    const std::string_view prefix = text_field(header, kPrefixOffset, kPrefixSize);
    // The prefix is joined only when nonempty: prefix "a/b" and name "c" give "a/b/c", while an
    // empty prefix leaves "c".
    if (!prefix.empty()) return fmt::format("{}/{}", prefix, name);
  }
  return std::string(name);
}

bool checksum_matches(const TarMember::Header& header) {
  // The stored sum is parsed like any numeric field; an unreadable one counts as a mismatch.
  const auto stored = parse_tar_number(field(header, kChecksumOffset, kChecksumSize));
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The checksum field is summed as eight spaces, because it could not yet hold the sum when the
    // writer computed it.
    const bool in_field = i >= kChecksumOffset && i < kChecksumOffset + kChecksumSize;
    const char c = in_field ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  // Some old writers summed signed bytes.
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The string that a record ends with NULs (GNU long names) stops there.
std::string until_nul(std::string text) {
  // Without a NUL the whole record is kept.
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
  std::optional<std::string> size;
};

// Records of the form "<length> <key>=<value>\n", the length counting the
// whole record.
support::Result<PaxValues, IoError> parse_pax(std::string_view data) {
  PaxValues out;
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos || space == 0) {
      return support::fail(archive_error("malformed pax extension"));
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < space; ++i) {
      const char c = data[i];
      // The bound is checked before each multiply, so once the digits exceed the data size parsing
      // stops before the decimal can overflow.
      if (c < '0' || c > '9' || length > data.size()) {
        return support::fail(archive_error("malformed pax extension"));
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length must exceed the digits plus the space and end on a newline: for "12 path=abc\n",
    // space is 2, length is 12 and data[11] is '\n'.
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return support::fail(archive_error("malformed pax extension"));
    }
    // Drops the length, the space and the newline: from the example, substr(3, 8) gives
    // "path=abc".
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) {
      return support::fail(archive_error("malformed pax extension"));
    }
    const std::string_view key = record.substr(0, equals);
    // Keys other than path, linkpath and size are ignored, and a key that is repeated keeps its
    // last value.
    std::string value(record.substr(equals + 1));
    // The kernel would end a name at the NUL: what is checked would not be
    // what is opened.
    const bool names_a_path = key == "path" || key == "linkpath";
    if (names_a_path && value.find('\0') != std::string::npos) {
      return support::fail(archive_error(fmt::format("pax extension {} holds a NUL byte", key)));
    }
    if (key == "path") out.path = std::move(value);
    if (key == "linkpath") out.link_path = std::move(value);
    if (key == "size") out.size = std::move(value);
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keeps value * 10 + digit within uint64. For example, 18446744073709551616, one past the
    // maximum, is refused at its last digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Bytes needed to reach the next block boundary: 700 gives 324, while 0 and 1024 give 0.
std::uint64_t padding(std::uint64_t size) {
  return (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize;
}

}  // namespace

std::optional<std::uint64_t> parse_tar_number(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Base-256: big-endian, the top bit of the first byte marks the form; a
    // set second bit is a negative number.
    if (static_cast<unsigned char>(f[0]) & 0x40) return std::nullopt;
    // The low six bits of the first byte are the top of the number, and each following byte is
    // shifted in below them.
    std::uint64_t value = static_cast<unsigned char>(f[0]) & 0x3F;
    for (std::size_t i = 1; i < f.size(); ++i) {
      // Refuses a value that would lose bits on the next 8-bit shift.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(f[i]);
    }
    return value;
  }
  // Octal text ends at the first NUL; a field with no NUL is read whole.
  f = f.substr(0, std::min(f.find('\0'), f.size()));
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  // Marks where the digits start, so a field with no digits can be detected.
  const std::size_t digits = i;
  std::uint64_t value = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(f[i] - '0');
  }
  // A field that is empty or all spaces holds no digits and is refused.
  if (i == digits) return std::nullopt;
  // Only spaces may follow the digits: "0000644\0" gives 420, but "0000644x" is refused.
  for (; i < f.size(); ++i) {
    if (f[i] != ' ') return std::nullopt;
  }
  return value;
}

support::Result<std::uint32_t, IoError> TarMember::mode() const {
  const std::string_view raw = field(header_, kModeOffset, kModeSize);
  const auto value = parse_tar_number(raw);
  // Values wider than 32 bits are refused rather than truncated.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return support::fail(
        archive_error(fmt::format("numeric field was not a number: {} when getting mode for {}",
                                  support::utf8_lossy(text_field(header_, kModeOffset, kModeSize)),
                                  support::utf8_lossy(path_))));
  }
  return static_cast<std::uint32_t>(*value);
}

support::Result<std::size_t, IoError> TarMember::read(char* data, std::size_t size) {
  if (remaining_ == 0 || size == 0) return 0;
  // Never more than size, so the cast to size_t cannot truncate; it also keeps reads from running
  // into the padding.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  for (;;) {
    auto n = input_->read(data, want);
    if (!n) {
      // Interrupted reads are retried. A zero-byte read leaves remaining_ unchanged, so the skip
      // in the next advance fails as truncated.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return n;
    }
    remaining_ -= *n;
    return *n;
  }
}

support::Result<std::size_t, IoError> TarReader::CountedInput::read(char* data, std::size_t size) {
  auto n = input_.read(data, size);
  // Only successful reads are counted; advance uses this total to bound member sizes.
  if (n) count_ += *n;
  return n;
}

support::Result<TarMember*, IoError> TarReader::next() {
  // Errors are latched, so every later call repeats the first failure, and the end of the archive
  // is likewise sticky.
  if (failed_) return support::fail(*failed_);
  if (ended_) return nullptr;
  auto member = advance();
  if (!member) {
    failed_ = member.error();
  } else if (*member == nullptr) {
    ended_ = true;
  }
  return member;
}

support::Result<void, IoError> TarReader::skip(std::uint64_t count) {
  char scratch[8192];
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
    auto n = input_.read(scratch, want);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    // A zero-byte read means the input ended before count bytes were skipped.
    if (*n == 0) return support::fail(truncated("unexpected end of archive inside a member"));
    count -= *n;
  }
  return {};
}

support::Result<bool, IoError> TarReader::read_header(TarMember::Header& header) {
  std::size_t filled = 0;
  while (filled < header.size()) {
    auto n = input_.read(header.data() + filled, header.size() - filled);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    // End of input: a partial block is reported as truncated below, and an empty one ends the
    // archive.
    if (*n == 0) break;
    filled += *n;
  }
  // An archive may also end without its end-of-archive blocks.
  if (filled == 0) return false;
  if (filled < header.size())
    return support::fail(truncated("unexpected end of archive in a header"));
  // A single all-zero block ends the archive; any blocks after it are not read.
  if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) return false;
  if (!checksum_matches(header))
    return support::fail(archive_error("archive header checksum mismatch"));
  return true;
}

support::Result<std::string, IoError> TarReader::read_record(std::uint64_t size,
                                                             std::string_view what) {
  // The cap is checked before the buffer is allocated, so the header's size field cannot force a
  // huge allocation.
  if (size > kTarMaxExtensionRecord) {
    return support::fail(archive_error(fmt::format("{} record larger than 1 MiB", what)));
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  if (auto r = support::read_exact(input_, data.data(), data.size()); !r) {
    // Maps read_exact's short read to the same message that skip uses.
    if (r.error().kind() == IoErrorKind::UnexpectedEof) {
      return support::fail(truncated("unexpected end of archive inside a member"));
    }
    return support::fail(std::move(r.error()));
  }
  // Consumes the padding so the next header read starts on a block boundary.
  if (auto r = skip(padding(size)); !r) return support::fail(std::move(r.error()));
  return data;
}

support::Result<TarMember*, IoError> TarReader::advance() {
  if (started_) {
    // Skips unread body and padding; the room check in an earlier call keeps this sum from
    // overflowing. Nothing is skipped before the first member.
    if (auto r = skip(member_.remaining_ + padding(member_.size_)); !r) {
      return support::fail(std::move(r.error()));
    }
  }
  started_ = true;

  // Extension values wait here until the next real header consumes them, and are lost if an error
  // returns first.
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<PaxValues> pax;
  for (;;) {
    TarMember::Header header;
    auto more = read_header(header);
    if (!more) return support::fail(std::move(more.error()));
    if (!*more) {
      // Extension records with no member after them are refused rather than dropped.
      if (long_name || long_link || pax) {
        return support::fail(
            archive_error("members found describing a future member but no future member found"));
      }
      return nullptr;
    }
    // The size is parsed for every header, extension records included, because read_record needs
    // it to know how much to read.
    const auto size = parse_tar_number(field(header, kSizeOffset, kSizeSize));
    if (!size) {
      return support::fail(
          archive_error(fmt::format("numeric field was not a number: {} when getting size for {}",
                                    support::utf8_lossy(text_field(header, kSizeOffset, kSizeSize)),
                                    support::utf8_lossy(header_path(header)))));
    }
    const char type = header[156];
    if (type == 'L' || type == 'K') {
      // 'L' fills long_name and 'K' fills long_link; a second record of the same kind before a
      // member is refused.
      auto& slot = type == 'L' ? long_name : long_link;
      if (slot) {
        return support::fail(
            archive_error(type == 'L' ? "two long name entries describing the same member"
                                      : "two long link entries describing the same member"));
      }
      auto data = read_record(*size, type == 'L' ? "long name" : "long link");
      if (!data) return support::fail(std::move(data.error()));
      slot = until_nul(std::move(*data));
      continue;
    }
    if (type == 'x') {
      if (pax) {
        return support::fail(
            archive_error("two pax extensions entries describing the same member"));
      }
      auto data = read_record(*size, "pax extension");
      if (!data) return support::fail(std::move(data.error()));
      auto values = parse_pax(*data);
      if (!values) return support::fail(std::move(values.error()));
      pax = std::move(*values);
      continue;
    }

    member_.input_ = &input_;
    member_.header_ = header;
    member_.size_ = *size;
    // The pax size is decimal, not octal, and replaces the header's size field whenever present.
    if (pax && pax->size) {
      const auto pax_size = parse_decimal(*pax->size);
      if (!pax_size) return support::fail(archive_error("malformed pax extension"));
      member_.size_ = *pax_size;
    }
    // Path precedence: a GNU long name, then the pax path, then the header's own name and prefix.
    if (long_name) {
      member_.path_ = std::move(*long_name);
    } else if (pax && pax->path) {
      member_.path_ = std::move(*pax->path);
    } else {
      member_.path_ = header_path(header);
    }
    if (long_link) {
      member_.link_name_ = std::move(*long_link);
    } else if (pax && pax->link_path) {
      member_.link_name_ = std::move(*pax->link_path);
    } else {
      member_.link_name_ = std::string(text_field(header, kLinkNameOffset, kLinkNameSize));
    }
    // What is left of the archive after this header bounds the member and
    // its padding, so skipping them cannot overflow.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - input_.count();
    // Tests size first, so room - size cannot wrap when the padding is then checked.
    if (member_.size_ > room || padding(member_.size_) > room - member_.size_) {
      return support::fail(
          archive_error(fmt::format("size {} of {} is larger than the rest of the archive",
                                    member_.size_, support::utf8_lossy(member_.path_))));
    }
    // The whole body is unread until the caller reads from the member.
    member_.remaining_ = member_.size_;
    return &member_;
  }
}

}  // namespace delta_update
