/*
 * Binds the install-record types to JSON through constexpr schema tables, each listing a type's
 * fields with their JSON names and presence. The write_json, read_json and debug_node overloads
 * pass a value and its table to the generic record, enumeration or vector codec. hosts_to_json and
 * hosts_from_json frame the whole host state as one text. max_installed_host_version is a query
 * over the records.
 */
#include "updater_client/src/install_records.hpp"

#include <algorithm>

#include "support/json/enum_table.hpp"
#include "support/json/schema.hpp"

namespace updater_client {

namespace json = support::json;
using support::DebugNode;
using support::fail;

namespace {

// The JSON text and the diagnostic form alike.
constexpr auto kInstallStates = json::enumeration<InstallState>(
    "InstallState", {{InstallState::PendingInstall, "PendingInstall"},
                     {InstallState::Installed, "Installed"},
                     {InstallState::PendingDelete, "PendingDelete"}});

// Only distro_manifest is marked Optional. The other two fields use the schema's default presence.
constexpr auto kModule = json::record<Module>(
    "Module", json::field("module_version", &Module::module_version),
    json::field("distro_manifest", &Module::distro_manifest, json::Presence::Optional),
    json::field("install_state", &Module::install_state));

// A false `staging_complete` is never written.
constexpr auto kHost = json::record<Host>(
    "Host", json::field("host_version", &Host::host_version),
    json::field("install_state", &Host::install_state),
    json::field("staging_complete", &Host::staging_complete, json::Presence::Omittable),
    json::field("distro_manifest", &Host::distro_manifest, json::Presence::Optional),
    json::field("modules", &Host::modules));

// HostCurrentVersions appears here only through debug_node; this file gives it no JSON reader or
// writer.
constexpr auto kHostCurrentVersions = json::record<HostCurrentVersions>(
    "HostCurrentVersions", json::field("current_host", &HostCurrentVersions::current_host),
    json::field("current_modules", &HostCurrentVersions::current_modules),
    json::field("last_successful_update", &HostCurrentVersions::last_successful_update),
    json::field("running_update", &HostCurrentVersions::running_update),
    json::field("pinned_update", &HostCurrentVersions::pinned_update));

}  // namespace

// Uses the same table as the JSON codec, so the text form and the stored form cannot differ.
std::string_view text_form(InstallState value) { return kInstallStates.text(value); }

// Only Installed hosts count, and `start` is the floor. For example, start 1.0.0 with Installed
// 2.0.0 and PendingInstall 3.0.0 gives 2.0.0, and with no Installed host the result is 1.0.0.
HostVersionTriple max_installed_host_version(const std::vector<Host>& hosts,
                                             HostVersionTriple start) {
  HostVersionTriple best = start;
  for (const auto& host : hosts) {
    if (host.install_state == InstallState::Installed) {
      best = std::max(best, host.host_version.version);
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Writers

void write_json(json::Writer& out, InstallState value) { kInstallStates.write(out, value); }
void write_json(json::Writer& out, const Module& value) { json::write_record(out, kModule, value); }
void write_json(json::Writer& out, const Host& value) { json::write_record(out, kHost, value); }

// The host state: a compact JSON array of host objects.
void write_json(json::Writer& out, const std::vector<Host>& hosts) {
  json::Codec<std::vector<Host>>::write(out, hosts);
}

// Fills a fresh string through the same vector codec that write_json uses.
std::string hosts_to_json(const std::vector<Host>& hosts) {
  std::string text;
  json::Writer out(text);
  write_json(out, hosts);
  return text;
}

// ---------------------------------------------------------------------------
// Readers

json::JResult<void> read_json(json::Deserializer& in, InstallState& out) {
  return kInstallStates.read(in, out);
}
json::JResult<void> read_json(json::Deserializer& in, Module& out) {
  return json::read_record(in, kModule, out);
}
json::JResult<void> read_json(json::Deserializer& in, Host& out) {
  return json::read_record(in, kHost, out);
}
json::JResult<void> read_json(json::Deserializer& in, std::vector<Host>& out) {
  return json::Codec<std::vector<Host>>::read(in, out);
}

json::JResult<std::vector<Host>> hosts_from_json(std::string_view text) {
  // The lambda only turns read_json's void result into a value. Field rules come from the vector
  // codec and kHost.
  return json::from_text<std::vector<Host>>(
      text, [](json::Deserializer& in) -> json::JResult<std::vector<Host>> {
        std::vector<Host> hosts;
        if (auto r = read_json(in, hosts); !r) return fail(std::move(r.error()));
        return hosts;
      });
}

// ---------------------------------------------------------------------------
// Diagnostic forms

DebugNode debug_node(InstallState value) { return kInstallStates.debug(value); }

// Built from the same record table as the other codecs, so the field names match.
DebugNode debug_node(const HostCurrentVersions& value) {
  return json::debug_record(kHostCurrentVersions, value);
}

}  // namespace updater_client
