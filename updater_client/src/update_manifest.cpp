/*
 * Maps the update manifest types to JSON through one schema record per type. The same record
 * drives writing, reading and debug rendering, so a field added to a record shows up in all three.
 * Manifest's record flattens the HostUpdates members into the manifest's own object, beside
 * metadata_version and required_update. manifest_to_json and manifest_from_json wrap these for
 * whole texts.
 */
#include "updater_client/src/update_manifest.hpp"

#include "support/json/schema.hpp"

namespace updater_client {

namespace json = support::json;
using support::DebugNode;
using support::fail;

namespace {

constexpr auto kHostUpdatePackage = json::record<HostUpdatePackage>(
    "HostUpdatePackage", json::field("host_version", &HostUpdatePackage::host_version),
    json::field("package_sha256", &HostUpdatePackage::package_sha256),
    json::field("package_size", &HostUpdatePackage::package_size, json::Presence::Omittable),
    json::field("url", &HostUpdatePackage::url));

// The module package repeats the host package's fields and adds module_version between
// host_version and package_sha256.
constexpr auto kModuleUpdatePackage = json::record<ModuleUpdatePackage>(
    "ModuleUpdatePackage", json::field("host_version", &ModuleUpdatePackage::host_version),
    json::field("module_version", &ModuleUpdatePackage::module_version),
    json::field("package_sha256", &ModuleUpdatePackage::package_sha256),
    json::field("package_size", &ModuleUpdatePackage::package_size, json::Presence::Omittable),
    json::field("url", &ModuleUpdatePackage::url));

constexpr auto kModuleUpdates =
    json::record<ModuleUpdates>("ModuleUpdates", json::field("full", &ModuleUpdates::full),
                                json::field("deltas", &ModuleUpdates::deltas));

// `modules`: a name given twice keeps the later value.
constexpr auto kHostUpdates = json::record<HostUpdates>(
    "HostUpdates", json::field("full", &HostUpdates::full),
    json::field("deltas", &HostUpdates::deltas), json::field("modules", &HostUpdates::modules),
    json::field("required_modules", &HostUpdates::required_modules));

// The members of `HostUpdates` stand in the manifest's own object: they are
// set aside and read at its closing brace, where their errors are reported.
constexpr auto kManifest = json::record<Manifest>(
    "Manifest", json::flatten("host_updates", &Manifest::host_updates, kHostUpdates),
    json::field("metadata_version", &Manifest::metadata_version, json::Presence::Optional),
    json::field("required_update", &Manifest::required_update, json::Presence::Omittable));

}  // namespace

// ---------------------------------------------------------------------------
// Writers

void write_json(json::Writer& out, const HostUpdatePackage& value) {
  json::write_record(out, kHostUpdatePackage, value);
}
void write_json(json::Writer& out, const ModuleUpdatePackage& value) {
  json::write_record(out, kModuleUpdatePackage, value);
}
void write_json(json::Writer& out, const ModuleUpdates& value) {
  json::write_record(out, kModuleUpdates, value);
}
void write_json(json::Writer& out, const Manifest& value) {
  json::write_record(out, kManifest, value);
}

std::string manifest_to_json(const Manifest& value) {
  std::string text;
  // The 128-byte reservation only saves the first few growths; a manifest's text can be far
  // longer.
  text.reserve(128);
  json::Writer out(text);
  write_json(out, value);
  return text;
}

// ---------------------------------------------------------------------------
// Readers

json::JResult<void> read_json(json::Deserializer& in, HostUpdatePackage& out) {
  // Each reader matches the incoming value against the same record that is used for writing.
  return json::read_record(in, kHostUpdatePackage, out);
}
json::JResult<void> read_json(json::Deserializer& in, ModuleUpdatePackage& out) {
  return json::read_record(in, kModuleUpdatePackage, out);
}
json::JResult<void> read_json(json::Deserializer& in, ModuleUpdates& out) {
  return json::read_record(in, kModuleUpdates, out);
}
json::JResult<void> read_json(json::Deserializer& in, HostUpdates& out) {
  return json::read_record(in, kHostUpdates, out);
}

json::JResult<void> read_host_updates(const json::Value& members, HostUpdates& out) {
  // Wraps an already parsed JSON value in a deserializer, so the same schema reads both parsed
  // values and text.
  auto in = json::value_deserializer(members);
  return read_json(*in, out);
}

json::JResult<void> read_json(json::Deserializer& in, Manifest& out) {
  // The manifest is read into a local and moved out only on success, so a failing field leaves out
  // untouched.
  Manifest value;
  if (auto r = json::read_record(in, kManifest, value); !r) return r;
  out = std::move(value);
  return {};
}

json::JResult<Manifest> manifest_from_json(std::string_view text) {
  // from_text runs the callback on a deserializer over the text, and a read error becomes the
  // failure result.
  return json::from_text<Manifest>(text, [](json::Deserializer& in) -> json::JResult<Manifest> {
    Manifest value;
    if (auto r = read_json(in, value); !r) return fail(std::move(r.error()));
    return value;
  });
}

// ---------------------------------------------------------------------------
// Diagnostic forms

DebugNode debug_node(const HostUpdatePackage& value) {
  // The debug form comes from the same schema record, so its field names match the JSON keys.
  return json::debug_record(kHostUpdatePackage, value);
}
DebugNode debug_node(const ModuleUpdatePackage& value) {
  return json::debug_record(kModuleUpdatePackage, value);
}
DebugNode debug_node(const ModuleUpdates& value) {
  return json::debug_record(kModuleUpdates, value);
}
DebugNode debug_node(const HostUpdates& value) { return json::debug_record(kHostUpdates, value); }
DebugNode debug_node(const Manifest& value) { return json::debug_record(kManifest, value); }

}  // namespace updater_client
