/*
 * Finds the newest host version listed in "packages/RELEASES" whose host directory exists.
 * read_releases does nothing off platform win and otherwise runs newest_listed on the blocking
 * pool, which reads the file beneath the root, splits it at newline bytes and keeps the greatest
 * version that parse_releases_line yields from a line.
 */
#include "updater_client/src/lib/releases.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fs_utils/src/blocking_ops.hpp"
#include "support/debug_text.hpp"
#include "support/os/beneath.hpp"
#include "support/os/file_io.hpp"
#include "support/os/os.hpp"
#include "updater_client/src/install/install_tree.hpp"

namespace updater_client {

namespace {

constexpr std::string_view kPackageSuffix = ".nupkg";
constexpr std::string_view kDeltaSuffix = "-delta";
constexpr std::string_view kFullSuffix = "-full";

// Tested on decoded code points, so a multi-byte separator such as 0x3000 ends a field just as
// 0x20 does.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space-separated fields of a line; bytes that are not UTF-8 are
// part of a field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < line.size()) {
    std::size_t at = pos;
    auto c = support::next_utf8(line, pos);
    // Guarantees progress of at least one byte when next_utf8 does not advance pos, so the loop
    // always ends.
    if (pos == at) pos = at + 1;
    // A byte that does not decode gives no code point, so it is not space and stays inside its
    // field.
    bool space = c && is_white_space(*c);
    if (space && start) {
      out.push_back(line.substr(*start, at - *start));
      start.reset();
    } else if (!space && !start) {
      start = at;
    }
  }
  if (start) out.push_back(line.substr(*start));
  return out;
}

// Decimal, an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Only digits may follow the optional "+", so "-1" or "++1" fail; from_chars then rejects values
  // above 4294967295 as out of range.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<HostVersionTriple> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t count = 0;
  while (true) {
    auto dot = text.find('.');
    if (count == 3) return std::nullopt;
    auto number = parse_u32(text.substr(0, dot));
    if (!number) return std::nullopt;
    parts[count++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return HostVersionTriple{parts[0], parts[1], parts[2]};
}

// A regular file only: a FIFO there is never waited on.
std::optional<std::string> read_text(const fs_utils::RootDir& root, const std::string& path) {
  auto fd = support::os::open_beneath(root.fd(), path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd || support::os::os().fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  std::string text;
  if (!support::os::read_up_to(fd->get(), text, std::numeric_limits<std::size_t>::max())) {
    return std::nullopt;
  }
  return text;
}

// Blocking: the file read and the directory tests.
std::optional<HostVersionTriple> newest_listed(const fs_utils::RootDir& root) {
  auto text = read_text(root, "packages/RELEASES");
  // One invalid UTF-8 sequence anywhere discards the whole file, not just its line.
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  std::optional<HostVersionTriple> best;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // Only '\n' splits lines; a '\r' before it is white space to fields() and does not stick to
    // the last field.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto version = parse_releases_line(line);
    if (!version) continue;
    auto is_dir = fs_utils::is_directory(root, host_dir_name(*version));
    // A failed directory test counts as absent, so a listed version whose host directory is gone
    // is skipped.
    if (!is_dir || !*is_dir) continue;
    if (!best || *version > *best) best = version;
  }
  return best;
}

}  // namespace

std::optional<HostVersionTriple> parse_releases_line(std::string_view line) {
  auto parts = fields(line);
  if (parts.size() < 2) return std::nullopt;
  std::string_view name = parts[1];
  if (!name.ends_with(kPackageSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kPackageSuffix.size());
  if (stem.ends_with(kDeltaSuffix)) return std::nullopt;
  if (stem.ends_with(kFullSuffix)) stem.remove_suffix(kFullSuffix.size());
  // For example "App-1.2.3-full.nupkg": the stem "App-1.2.3-full" loses "-full", then everything
  // through the last dash, leaving "1.2.3"; a stem with no dash is parsed whole.
  auto dash = stem.rfind('-');
  if (dash != std::string_view::npos) stem.remove_prefix(dash + 1);
  return parse_version(stem);
}

asio::awaitable<std::optional<HostVersionTriple>> read_releases(support::BlockingPool& pool,
                                                                BootstrapSettings settings,
                                                                fs_utils::RootDir root) {
  if (settings.host.platform != Platform::WIN) co_return std::nullopt;
  auto found = co_await support::run_blocking(pool, &newest_listed, std::move(root));
  if (!found) co_return std::nullopt;
  co_return *found;
}

}  // namespace updater_client
