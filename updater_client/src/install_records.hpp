#pragma once

// The install records of one host line (its host state), stored as one JSON
// value under the host key, and the answer of the current-version query.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delta_update/src/lib/manifest.hpp"
#include "support/debug_text.hpp"
#include "support/json.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

// PendingInstall and PendingDelete do not count as installed.
enum class InstallState { PendingInstall, Installed, PendingDelete };

// "PendingInstall", "Installed", "PendingDelete": the JSON text and the
// diagnostic form alike.
std::string_view text_form(InstallState value);

struct Module {
  ModuleVersionIdentifier module_version;
  delta_update::SharedManifest distro_manifest;
  InstallState install_state = InstallState::PendingInstall;
  bool operator==(const Module&) const = default;
};

struct Host {
  HostVersionIdentifier host_version;
  InstallState install_state = InstallState::PendingInstall;
  // Complete in its staging directory, not yet published under its name.
  bool staging_complete = false;
  delta_update::SharedManifest distro_manifest;
  std::vector<Module> modules;  // in stored order
  bool operator==(const Host&) const = default;
};

struct HostCurrentVersions {
  HostVersionTriple current_host;
  std::map<std::string, std::uint32_t> current_modules;
  std::optional<Manifest> last_successful_update;
  std::optional<Manifest> running_update;
  std::optional<Manifest> pinned_update;
  bool operator==(const HostCurrentVersions&) const = default;
};

// The greatest of `start` and the versions of the Installed hosts.
HostVersionTriple max_installed_host_version(const std::vector<Host>& hosts,
                                             HostVersionTriple start);

void write_json(support::json::Writer& out, InstallState value);
void write_json(support::json::Writer& out, const Module& value);
void write_json(support::json::Writer& out, const Host& value);
// The host state: a compact JSON array of host objects.
void write_json(support::json::Writer& out, const std::vector<Host>& hosts);
std::string hosts_to_json(const std::vector<Host>& hosts);

support::json::JResult<void> read_json(support::json::Deserializer& in, InstallState& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, Module& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, Host& out);
support::json::JResult<void> read_json(support::json::Deserializer& in, std::vector<Host>& out);
// A stored host state, consumed whole.
support::json::JResult<std::vector<Host>> hosts_from_json(std::string_view text);

support::DebugNode debug_node(InstallState value);
support::DebugNode debug_node(const HostCurrentVersions& value);

}  // namespace updater_client
