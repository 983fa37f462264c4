/*
 * Works out the Linux distribution's version by asking sources in a fixed order: `lsb_release -a`,
 * then /etc/os-release, then the release files of individual distributions. The first answer that
 * is not UnknownVersion is used. Each source's text is reduced to a DistroVersion, mostly through
 * parse_version_text. ProbeSources separates the asking from the parsing. system_probe_sources
 * binds the sources to the real system: running lsb_release with a timeout and reading files of at
 * most kMaxProbeOutput bytes.
 */
#include "src/main/distro_version.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cctype>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "support/os/file_io.hpp"
#include "support/os/process.hpp"

namespace updater_bootstrap {
namespace {

// Byte limit for any probed file and for lsb_release's output.
constexpr std::size_t kMaxProbeOutput = 64 * 1024;
constexpr std::chrono::seconds kLsbReleaseTimeout{5};

// The C locale's whitespace set, tested directly so the current locale has no effect.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<SemanticVersion> parse_numbers(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  while (true) {
    if (count == 3) return std::nullopt;
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // The digits are already checked, so the only failure left is a number too large for 64 bits.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// KEY=value lines; the value may be quoted as in a shell assignment.
std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
  while (!content.empty()) {
    const std::size_t eol = content.find('\n');
    // Lines are trimmed, so indented assignments still match.
    std::string_view line = trim(content.substr(0, eol));
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    // The key must be followed at once by '=': for key "ID", "ID_LIKE=debian" and "VERSION_ID=12"
    // are skipped. "ID=" matches and yields an empty string, not nullopt.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      continue;
    }
    std::string_view raw = line.substr(key.size() + 1);
    // Quotes are removed only when both ends carry the same quote character. Inside double quotes
    // a backslash keeps the next character literally, so "a\"b" gives a"b. Single quotes keep
    // backslashes, and a backslash at the end is kept.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
      return value;
    }
    // Unquoted values, and values whose quotes do not match, are returned as written.
    return std::string(raw);
  }
  return std::nullopt;
}

// "Fedora release 38 (Thirty Eight)": the word after "release".
DistroVersion version_after_release_word(std::string_view content) {
  // Only the first line counts. For the example above, "38" comes back as SemanticVersion{38, 0,
  // 0}; a line without " release " is unknown.
  content = trim(content.substr(0, content.find('\n')));
  const std::string_view marker = " release ";
  const std::size_t at = content.find(marker);
  if (at == std::string_view::npos) return UnknownVersion{};
  std::string_view rest = content.substr(at + marker.size());
  return parse_version_text(rest.substr(0, rest.find(' ')));
}

// For files whose first line is the version itself: "3.18.4" gives {3, 18, 4}, while
// "bookworm/sid" becomes free text.
DistroVersion version_from_first_line(std::string_view content) {
  return parse_version_text(content.substr(0, content.find('\n')));
}

struct ReleaseFile {
  const char* path;
  // A plain function pointer, so the table below can be constexpr.
  DistroVersion (*read)(std::string_view content);
};

// The content is ignored: a readable file alone means a rolling release.
DistroVersion rolling(std::string_view) { return RollingVersion{}; }

// Tried in this order. A file that is missing or answers unknown passes the search on to the next
// one.
constexpr ReleaseFile kReleaseFiles[] = {
    {"/etc/redhat-release", version_after_release_word},
    {"/etc/centos-release", version_after_release_word},
    {"/etc/fedora-release", version_after_release_word},
    {"/etc/alpine-release", version_from_first_line},
    {"/etc/debian_version", version_from_first_line},
    {"/etc/arch-release", rolling},
};

std::optional<std::string> read_whole_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
  auto fd = support::os::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  std::string content;
  if (!support::os::read_up_to(fd->get(), content, kMaxProbeOutput)) return std::nullopt;
  return content;
}

// Runs `lsb_release -a` with its standard input and error on /dev/null and
// collects its standard output. A child that outlives the timeout is killed.
std::optional<std::string> run_lsb_release() {
  using Stream = support::os::LaunchOptions::Stream;
  support::os::LaunchOptions options;
  options.input = Stream::Null;
  options.output = Stream::Pipe;
  options.errors = Stream::Null;
  auto child = support::os::launch({"lsb_release", "-a"}, options);
  // Any launch failure, including a missing program, leaves the probe to fall back to the files.
  if (!child) return std::nullopt;

  std::string output;
  const bool finished = child->read_output(output, kMaxProbeOutput,
                                           std::chrono::steady_clock::now() + kLsbReleaseTimeout);
  // An unfinished read gets the child killed. The wait below then reaps it in every case.
  if (!finished) child->kill();
  auto status = child->wait();
  // Only a normal exit with status 0 counts; a child ended by a signal fails WIFEXITED.
  if (!finished || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::nullopt;
  }
  return output;
}

}  // namespace

// {22, 4, 0} gives "22.4.0" and free text is returned as it is. Unknown and rolling give nullopt,
// even a rolling release that carries a label.
std::optional<std::string> platform_version_of(const DistroVersion& version) {
  if (const auto* semantic = std::get_if<SemanticVersion>(&version)) {
    return fmt::format("{}.{}.{}", semantic->major, semantic->minor, semantic->patch);
  }
  if (const auto* custom = std::get_if<CustomVersion>(&version)) return custom->text;
  return std::nullopt;
}

DistroVersion parse_version_text(std::string_view text) {
  text = trim(text);
  // "rolling" is tested before the numbers; "7.9.2009" gives {7, 9, 2009}, and anything else
  // non-blank is kept trimmed as free text.
  if (text.empty()) return UnknownVersion{};
  if (equals_ignoring_case(text, "rolling")) return RollingVersion{};
  if (auto numbers = parse_numbers(text)) return *numbers;
  return CustomVersion{std::string(text)};
}

DistroVersion version_from_lsb_release(std::string_view output) {
  constexpr std::string_view kKey = "Release:";
  while (!output.empty()) {
    const std::size_t eol = output.find('\n');
    const std::string_view line = output.substr(0, eol);
    output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
    // The line must begin with "Release:" exactly; the first such line decides. "Release:\t22.04"
    // gives {22, 4, 0}.
    if (line.substr(0, kKey.size()) != kKey) continue;
    const std::string_view value = trim(line.substr(kKey.size()));
    // "n/a" counts as no answer, so the probe moves on to /etc/os-release.
    if (equals_ignoring_case(value, "n/a")) return UnknownVersion{};
    return parse_version_text(value);
  }
  return UnknownVersion{};
}

DistroVersion version_from_os_release(std::string_view content) {
  const auto version_id = os_release_value(content, "VERSION_ID");
  // A missing ID becomes empty, which never contains "tumbleweed".
  const auto id = os_release_value(content, "ID").value_or("");
  // A match such as ID="opensuse-tumbleweed" keeps the date as the label instead of parsing it as
  // a number.
  if (version_id && id.find("tumbleweed") != std::string::npos) {
    // Tumbleweed's VERSION_ID is the snapshot date.
    return RollingVersion{*version_id};
  }
  if (version_id) return parse_version_text(*version_id);
  // The value comes back unquoted, so BUILD_ID="rolling" matches too; a missing BUILD_ID compares
  // unequal.
  if (os_release_value(content, "BUILD_ID") == "rolling") return RollingVersion{};
  return UnknownVersion{};
}

ProbeSources system_probe_sources() { return {run_lsb_release, read_whole_file}; }

// Example: lsb_release prints "Release: n/a" and /etc/os-release has VERSION_ID="12", so the
// result is {12, 0, 0} and no release file is read.
DistroVersion probe_distro_version(const ProbeSources& sources) {
  if (auto output = sources.lsb_release_output()) {
    DistroVersion version = version_from_lsb_release(*output);
    if (!std::holds_alternative<UnknownVersion>(version)) return version;
  }
  if (auto content = sources.read_file("/etc/os-release")) {
    DistroVersion version = version_from_os_release(*content);
    if (!std::holds_alternative<UnknownVersion>(version)) return version;
  }
  for (const ReleaseFile& file : kReleaseFiles) {
    if (auto content = sources.read_file(file.path)) {
      DistroVersion version = file.read(*content);
      if (!std::holds_alternative<UnknownVersion>(version)) return version;
    }
  }
  return UnknownVersion{};
}

}  // namespace updater_bootstrap
