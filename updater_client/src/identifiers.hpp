#pragma once

// The names by which the updater speaks of what it installs: host lines,
// host versions, modules, module versions and the identity of one task.
// Small value types, compared member by member, with fixed text, JSON and
// diagnostic forms.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/debug_text.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace updater_client {

enum class HostName { APP };
enum class ReleaseChannel { MARDELLE, KESTRIN, OVRIN, STAVIK };
enum class Platform { WIN, OSX, LINUX };
enum class Arch { X86, X64, ARMv7, ARMv8, ARM64, UNIVERSAL };

// The lower-case text forms used in JSON, database keys, the manifest query
// and the command line ("app", "stavik", "linux", "x64").
std::string_view text_form(HostName value);
std::string_view text_form(ReleaseChannel value);
std::string_view text_form(Platform value);
std::string_view text_form(Arch value);

// The variant names of the diagnostic forms ("APP", "STAVIK", "LINUX", "X64").
std::string_view variant_name(HostName value);
std::string_view variant_name(ReleaseChannel value);
std::string_view variant_name(Platform value);
std::string_view variant_name(Arch value);

struct HostIdentifier {
  HostName name = HostName::APP;
  ReleaseChannel release_channel = ReleaseChannel::MARDELLE;
  Platform platform = Platform::WIN;
  Arch arch = Arch::X86;
  bool operator==(const HostIdentifier&) const = default;
};

// A host version: three unsigned numbers, ordered by the first, then the
// second, then the third.
struct HostVersionTriple {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t third = 0;
  auto operator<=>(const HostVersionTriple&) const = default;
};

struct HostVersionIdentifier {
  HostIdentifier host;
  HostVersionTriple version;
  bool operator==(const HostVersionIdentifier&) const = default;
};

struct ModuleIdentifier {
  HostVersionIdentifier host_version;
  std::string name;
  bool operator==(const ModuleIdentifier&) const = default;
};

struct ModuleVersionIdentifier {
  ModuleIdentifier module;
  std::uint32_t version = 0;
  bool operator==(const ModuleVersionIdentifier&) const = default;
};

// The base of a module delta.
struct ModuleHostVersionPair {
  HostVersionTriple host_version;
  std::uint32_t module_version = 0;
  bool operator==(const ModuleHostVersionPair&) const = default;
};

// What one host download or install works on; `from_version` is absent for
// a full package.
struct HostTaskIdentifier {
  HostVersionIdentifier version;
  std::optional<HostVersionTriple> from_version;
  std::string package_sha256;
  std::string url;
  bool operator==(const HostTaskIdentifier&) const = default;
};

struct ModuleTaskIdentifier {
  ModuleVersionIdentifier version;
  std::optional<ModuleHostVersionPair> from_version;
  std::string package_sha256;
  std::string url;
  bool operator==(const ModuleTaskIdentifier&) const = default;
};

struct ReleaseChannelParseError {
  std::string display() const { return "ReleaseChannelParseError"; }
  std::string debug() const { return "ReleaseChannelParseError"; }
  bool operator==(const ReleaseChannelParseError&) const = default;
};

// Accepts exactly one of the four channel texts: the whole text,
// case-sensitive, nothing trimmed.
support::Result<ReleaseChannel, ReleaseChannelParseError> parse_release_channel(
    std::string_view text);

// "host/app/stavik/linux/x64": the state database key of a host line.
std::string host_key(const HostIdentifier& host);

// "1.0.9".
std::string to_string(const HostVersionTriple& version);

// JSON writers: compact, members in declaration order.
void write_json(support::json::Writer& out, HostName value);
void write_json(support::json::Writer& out, ReleaseChannel value);
void write_json(support::json::Writer& out, Platform value);
void write_json(support::json::Writer& out, Arch value);
void write_json(support::json::Writer& out, const HostIdentifier& value);
void write_json(support::json::Writer& out, const HostVersionTriple& value);
void write_json(support::json::Writer& out, const HostVersionIdentifier& value);
void write_json(support::json::Writer& out, const ModuleIdentifier& value);
void write_json(support::json::Writer& out, const ModuleVersionIdentifier& value);

// JSON readers; on failure `out` is unspecified.
support::json::JResult<void> read_json(support::json::Deserializer& in, HostName& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, ReleaseChannel& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, Platform& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, Arch& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, HostIdentifier& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, HostVersionTriple& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, HostVersionIdentifier& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, ModuleIdentifier& out);
support::json::JResult<void> read_json(support::json::Deserializer& in,
                                       ModuleVersionIdentifier& out);

// Diagnostic forms.
support::DebugNode debug_node(HostName value);
support::DebugNode debug_node(ReleaseChannel value);
support::DebugNode debug_node(Platform value);
support::DebugNode debug_node(Arch value);
support::DebugNode debug_node(const HostIdentifier& value);
support::DebugNode debug_node(const HostVersionTriple& value);
support::DebugNode debug_node(const HostVersionIdentifier& value);
support::DebugNode debug_node(const ModuleIdentifier& value);
support::DebugNode debug_node(const ModuleVersionIdentifier& value);
support::DebugNode debug_node(const ModuleHostVersionPair& value);
support::DebugNode debug_node(const HostTaskIdentifier& value);
support::DebugNode debug_node(const ModuleTaskIdentifier& value);
support::DebugNode debug_node(const ReleaseChannelParseError& value);

// The compact (or, with `alternate`, multi-line) diagnostic text of any type
// that has a `debug_node`.
template <class T>
std::string debug_string(const T& value, bool alternate = false) {
  return debug_node(value).render(alternate);
}

}  // namespace updater_client

template <>
struct fmt::formatter<updater_client::HostVersionTriple> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const updater_client::HostVersionTriple& v, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}.{}", v.first, v.second, v.third);
  }
};
