#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace updater_bootstrap {

// The distribution version as the probe reports it.
struct UnknownVersion {
  bool operator==(const UnknownVersion&) const = default;
};
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};
// A rolling release, with or without a date or codename.
struct RollingVersion {
  std::optional<std::string> label;
  bool operator==(const RollingVersion&) const = default;
};
struct CustomVersion {
  std::string text;
  bool operator==(const CustomVersion&) const = default;
};
using DistroVersion = std::variant<UnknownVersion, SemanticVersion, RollingVersion, CustomVersion>;

// The settings' platform version: the three numbers joined by "." or the free
// text; absent for an unknown version and a rolling release.
std::optional<std::string> platform_version_of(const DistroVersion& version);

// "12" and "22.04" become three numbers (missing ones 0), "rolling" a rolling
// release, a blank text unknown, anything else free text (trimmed).
DistroVersion parse_version_text(std::string_view text);

// The "Release:" line of `lsb_release -a`.
DistroVersion version_from_lsb_release(std::string_view output);

// VERSION_ID of /etc/os-release.
DistroVersion version_from_os_release(std::string_view content);

// Where the probe reads from; tests pass texts instead of the system's.
struct ProbeSources {
  // Standard output of `lsb_release -a`, nullopt when it cannot be run or fails.
  std::function<std::optional<std::string>()> lsb_release_output;
  // A file's content, nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};

ProbeSources system_probe_sources();

// lsb_release first, then /etc/os-release, then the release files of
// individual distributions. Never fails: unknown when nothing answers.
DistroVersion probe_distro_version(const ProbeSources& sources = system_probe_sources());

}  // namespace updater_bootstrap
