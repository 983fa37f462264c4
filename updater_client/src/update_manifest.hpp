#pragma once

// The update service's description of the newest build of one host line:
// the full host package, the host deltas, every module's packages and the
// modules that must be installed. One JSON form, read from the service and
// from the state database, written to the state database.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/debug_text.hpp"
#include "support/json.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_client {

struct HostUpdatePackage {
  HostVersionTriple host_version;
  std::string package_sha256;  // lower-case hexadecimal
  std::optional<std::uint64_t> package_size;
  std::string url;
  bool operator==(const HostUpdatePackage&) const = default;
};

struct ModuleUpdatePackage {
  HostVersionTriple host_version;
  std::uint32_t module_version = 0;
  std::string package_sha256;
  std::optional<std::uint64_t> package_size;
  std::string url;
  bool operator==(const ModuleUpdatePackage&) const = default;
};

struct ModuleUpdates {
  ModuleUpdatePackage full;
  std::vector<ModuleUpdatePackage> deltas;
  bool operator==(const ModuleUpdates&) const = default;
};

struct HostUpdates {
  HostUpdatePackage full;
  std::vector<HostUpdatePackage> deltas;  // in the service's order
  // Keyed by module name; ordered so that written text and diagnostic forms
  // are reproducible.
  std::map<std::string, ModuleUpdates> modules;
  std::vector<std::string> required_modules;
  bool operator==(const HostUpdates&) const = default;
};

struct Manifest {
  HostUpdates host_updates;  // flattened into the manifest's object in JSON
  std::optional<std::uint32_t> metadata_version;
  std::optional<bool> required_update;
  bool operator==(const Manifest&) const = default;
};

// Compact JSON: "full", "deltas", "modules", "required_modules",
// "metadata_version" (null when absent), then "required_update" (left out
// when absent).
void write_json(support::json::Writer& out, const Manifest& value);
void write_json(support::json::Writer& out, const HostUpdatePackage& value);
void write_json(support::json::Writer& out, const ModuleUpdatePackage& value);
void write_json(support::json::Writer& out, const ModuleUpdates& value);
std::string manifest_to_json(const Manifest& value);

// The manifest reader: an object only; members of `HostUpdates` are set
// aside and read at the closing brace, where their errors are reported.
support::json::JResult<void> read_json(support::json::Deserializer& in, Manifest& out);
// One JSON value, followed by nothing but white space.
support::json::JResult<Manifest> manifest_from_json(std::string_view text);

// Reads the members set aside from a manifest's object (an object Value) as
// `HostUpdates`.
support::json::JResult<void> read_host_updates(const support::json::Value& members,
                                               HostUpdates& out);

support::json::JResult<void> read_json(support::json::Deserializer& in, HostUpdates& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, HostUpdatePackage& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, ModuleUpdatePackage& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, ModuleUpdates& out);

support::DebugNode debug_node(const Manifest& value);
support::DebugNode debug_node(const HostUpdates& value);
support::DebugNode debug_node(const HostUpdatePackage& value);
support::DebugNode debug_node(const ModuleUpdatePackage& value);
support::DebugNode debug_node(const ModuleUpdates& value);

}  // namespace updater_client
