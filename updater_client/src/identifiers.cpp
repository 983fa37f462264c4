/*
 * Gives each enum one table and each identifier struct one field schema, then routes every text
 * form, JSON reader and writer, and diagnostic through those tables so that all of them agree. An
 * enumeration entry pairs a value with its lower-case text, used for JSON, keys and parsing, and
 * its upper-case diagnostic name. A record schema lists its fields by JSON name and member
 * pointer, in the order they are written. The version triple uses a tuple schema with no field
 * names. Adding a variant or a member means editing its table alone.
 */
#include "updater_client/src/identifiers.hpp"

#include "support/json/enum_table.hpp"
#include "support/json/schema.hpp"

namespace updater_client {

namespace json = support::json;
using support::DebugNode;
using support::fail;

namespace {

// The JSON and command-line texts, then the diagnostic names.
constexpr auto kHostNames =
    json::enumeration<HostName>("HostName", {{HostName::APP, "app", "APP"}});
// parse_release_channel accepts exactly these four texts, so a channel missing here cannot be
// parsed.
constexpr auto kChannels = json::enumeration<ReleaseChannel>(
    "ReleaseChannel", {{ReleaseChannel::MARDELLE, "mardelle", "MARDELLE"},
                       {ReleaseChannel::KESTRIN, "kestrin", "KESTRIN"},
                       {ReleaseChannel::OVRIN, "ovrin", "OVRIN"},
                       {ReleaseChannel::STAVIK, "stavik", "STAVIK"}});
constexpr auto kPlatforms =
    json::enumeration<Platform>("Platform", {{Platform::WIN, "win", "WIN"},
                                             {Platform::OSX, "osx", "OSX"},
                                             {Platform::LINUX, "linux", "LINUX"}});
// arch_expected lists the architectures in this order, so reordering the entries changes that
// error message.
constexpr auto kArchs =
    json::enumeration<Arch>("Arch", {{Arch::X86, "x86", "X86"},
                                     {Arch::X64, "x64", "X64"},
                                     {Arch::ARMv7, "armv7", "ARMv7"},
                                     {Arch::ARMv8, "armv8", "ARMv8"},
                                     {Arch::ARM64, "arm64", "ARM64"},
                                     {Arch::UNIVERSAL, "universal", "UNIVERSAL"}});

// "one of x86, x64, armv7, armv8, arm64, or universal"
const std::string& arch_expected() {
  // Built once, on the first call, from the table. With six entries, i from 0 to 4 appends a text
  // and then a comma; at i = 5 the last text gets "or " before it and no comma, which gives the
  // message shown above.
  static const std::string text = [] {
    std::string out = "one of ";
    for (std::size_t i = 0; i < kArchs.entries.size(); ++i) {
      if (i + 1 == kArchs.entries.size()) out += "or ";
      out += kArchs.entries[i].text;
      if (i + 1 < kArchs.entries.size()) out += ", ";
    }
    return out;
  }();
  return text;
}

// Fields are written and shown in this order: name, release_channel, platform, arch.
constexpr auto kHostIdentifier = json::record<HostIdentifier>(
    "HostIdentifier", json::field("name", &HostIdentifier::name),
    json::field("release_channel", &HostIdentifier::release_channel),
    json::field("platform", &HostIdentifier::platform), json::field("arch", &HostIdentifier::arch));

// Members are given by position only, first to third; no names appear in this schema.
constexpr auto kHostVersionTriple =
    json::tuple_struct("HostVersionTriple", &HostVersionTriple::first, &HostVersionTriple::second,
                       &HostVersionTriple::third);

constexpr auto kHostVersionIdentifier = json::record<HostVersionIdentifier>(
    "HostVersionIdentifier", json::field("host", &HostVersionIdentifier::host),
    json::field("version", &HostVersionIdentifier::version));

constexpr auto kModuleIdentifier = json::record<ModuleIdentifier>(
    "ModuleIdentifier", json::field("host_version", &ModuleIdentifier::host_version),
    json::field("name", &ModuleIdentifier::name));

constexpr auto kModuleVersionIdentifier = json::record<ModuleVersionIdentifier>(
    "ModuleVersionIdentifier", json::field("module", &ModuleVersionIdentifier::module),
    json::field("version", &ModuleVersionIdentifier::version));

// This schema and the two task schemas below feed only debug_node in this file; no JSON reader or
// writer here uses them.
constexpr auto kModuleHostVersionPair = json::record<ModuleHostVersionPair>(
    "ModuleHostVersionPair", json::field("host_version", &ModuleHostVersionPair::host_version),
    json::field("module_version", &ModuleHostVersionPair::module_version));

constexpr auto kHostTaskIdentifier = json::record<HostTaskIdentifier>(
    "HostTaskIdentifier", json::field("version", &HostTaskIdentifier::version),
    json::field("from_version", &HostTaskIdentifier::from_version),
    json::field("package_sha256", &HostTaskIdentifier::package_sha256),
    json::field("url", &HostTaskIdentifier::url));

constexpr auto kModuleTaskIdentifier = json::record<ModuleTaskIdentifier>(
    "ModuleTaskIdentifier", json::field("version", &ModuleTaskIdentifier::version),
    json::field("from_version", &ModuleTaskIdentifier::from_version),
    json::field("package_sha256", &ModuleTaskIdentifier::package_sha256),
    json::field("url", &ModuleTaskIdentifier::url));

}  // namespace

std::string_view text_form(HostName value) { return kHostNames.text(value); }
std::string_view text_form(ReleaseChannel value) { return kChannels.text(value); }
std::string_view text_form(Platform value) { return kPlatforms.text(value); }
std::string_view text_form(Arch value) { return kArchs.text(value); }

std::string_view variant_name(HostName value) { return kHostNames.debug_name(value); }
std::string_view variant_name(ReleaseChannel value) { return kChannels.debug_name(value); }
std::string_view variant_name(Platform value) { return kPlatforms.debug_name(value); }
std::string_view variant_name(Arch value) { return kArchs.debug_name(value); }

support::Result<ReleaseChannel, ReleaseChannelParseError> parse_release_channel(
    std::string_view text) {
  // The table's parse yields nothing for any text that is not an entry, and the error then carries
  // no detail of what was given.
  if (auto channel = kChannels.parse(text)) return *channel;
  return fail(ReleaseChannelParseError{});
}

std::string host_key(const HostIdentifier& host) {
  // For {APP, STAVIK, LINUX, X64} this gives host/app/stavik/linux/x64. The parts are the table
  // text forms, so changing a table's text also changes every key built here, and keys already
  // stored under the old text no longer match.
  return fmt::format("host/{}/{}/{}/{}", text_form(host.name), text_form(host.release_channel),
                     text_form(host.platform), text_form(host.arch));
}

// This goes through the fmt formatter declared with the type: {1, 0, 9} gives 1.0.9, with no
// padding.
std::string to_string(const HostVersionTriple& version) { return fmt::format("{}", version); }

// ---------------------------------------------------------------------------
// JSON writers

void write_json(json::Writer& out, HostName value) { kHostNames.write(out, value); }
// Each enum is written as its lower-case table text, for example STAVIK as stavik.
void write_json(json::Writer& out, ReleaseChannel value) { kChannels.write(out, value); }
void write_json(json::Writer& out, Platform value) { kPlatforms.write(out, value); }
void write_json(json::Writer& out, Arch value) { kArchs.write(out, value); }

// Records are written with the member names from their schema.
void write_json(json::Writer& out, const HostIdentifier& value) {
  json::write_record(out, kHostIdentifier, value);
}
void write_json(json::Writer& out, const HostVersionTriple& value) {
  json::write_tuple(out, kHostVersionTriple, value);
}
void write_json(json::Writer& out, const HostVersionIdentifier& value) {
  json::write_record(out, kHostVersionIdentifier, value);
}
void write_json(json::Writer& out, const ModuleIdentifier& value) {
  json::write_record(out, kModuleIdentifier, value);
}
void write_json(json::Writer& out, const ModuleVersionIdentifier& value) {
  json::write_record(out, kModuleVersionIdentifier, value);
}

// ---------------------------------------------------------------------------
// JSON readers

json::JResult<void> read_json(json::Deserializer& in, HostName& out) {
  // These three use the table's general read; Arch alone goes through read_text with its own
  // expected-value message.
  return kHostNames.read(in, out);
}
json::JResult<void> read_json(json::Deserializer& in, ReleaseChannel& out) {
  return kChannels.read(in, out);
}
json::JResult<void> read_json(json::Deserializer& in, Platform& out) {
  return kPlatforms.read(in, out);
}
// A string only; neither the object form nor any other text is accepted.
json::JResult<void> read_json(json::Deserializer& in, Arch& out) {
  // arch_expected supplies the text naming what was expected when the input is not one of the six
  // strings.
  return kArchs.read_text(in, out, arch_expected());
}

json::JResult<void> read_json(json::Deserializer& in, HostIdentifier& out) {
  // Reading uses the same schema as writing, so a value written by write_json carries the member
  // names that read_record looks for.
  return json::read_record(in, kHostIdentifier, out);
}
json::JResult<void> read_json(json::Deserializer& in, HostVersionTriple& out) {
  // The triple is read by position through the same tuple schema it is written with.
  return json::read_tuple(in, kHostVersionTriple, out);
}
json::JResult<void> read_json(json::Deserializer& in, HostVersionIdentifier& out) {
  return json::read_record(in, kHostVersionIdentifier, out);
}
json::JResult<void> read_json(json::Deserializer& in, ModuleIdentifier& out) {
  return json::read_record(in, kModuleIdentifier, out);
}
json::JResult<void> read_json(json::Deserializer& in, ModuleVersionIdentifier& out) {
  return json::read_record(in, kModuleVersionIdentifier, out);
}

// ---------------------------------------------------------------------------
// Diagnostic forms

DebugNode debug_node(HostName value) { return kHostNames.debug(value); }
// Diagnostics use the upper-case variant names (STAVIK, not stavik), unlike the JSON and key
// texts.
DebugNode debug_node(ReleaseChannel value) { return kChannels.debug(value); }
DebugNode debug_node(Platform value) { return kPlatforms.debug(value); }
DebugNode debug_node(Arch value) { return kArchs.debug(value); }

DebugNode debug_node(const HostIdentifier& value) {
  // debug_record takes its field list from the same schema as JSON, so diagnostic fields keep the
  // written order.
  return json::debug_record(kHostIdentifier, value);
}
DebugNode debug_node(const HostVersionTriple& value) {
  return json::debug_tuple(kHostVersionTriple, value);
}
DebugNode debug_node(const HostVersionIdentifier& value) {
  return json::debug_record(kHostVersionIdentifier, value);
}
DebugNode debug_node(const ModuleIdentifier& value) {
  return json::debug_record(kModuleIdentifier, value);
}
DebugNode debug_node(const ModuleVersionIdentifier& value) {
  return json::debug_record(kModuleVersionIdentifier, value);
}
DebugNode debug_node(const ModuleHostVersionPair& value) {
  return json::debug_record(kModuleHostVersionPair, value);
}
DebugNode debug_node(const HostTaskIdentifier& value) {
  return json::debug_record(kHostTaskIdentifier, value);
}
DebugNode debug_node(const ModuleTaskIdentifier& value) {
  return json::debug_record(kModuleTaskIdentifier, value);
}

// The error holds nothing, so its diagnostic is its fixed name, the same text its display and
// debug give.
DebugNode debug_node(const ReleaseChannelParseError&) {
  return DebugNode::leaf("ReleaseChannelParseError");
}

}  // namespace updater_client
