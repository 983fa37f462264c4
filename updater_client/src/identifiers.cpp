#include "updater_client/src/identifiers.hpp"

#include <array>

#include "updater_client/src/detail.hpp"

namespace updater_client {

namespace json = support::json;
using detail::number_node;
using support::DebugNode;
using support::fail;

namespace {

constexpr std::array<std::string_view, 1> kHostNameTexts{"app"};
constexpr std::array<std::string_view, 4> kChannelTexts{"mardelle", "kestrin", "ovrin", "stavik"};
constexpr std::array<std::string_view, 3> kPlatformTexts{"win", "osx", "linux"};
constexpr std::array<std::string_view, 6> kArchTexts{"x86",   "x64",   "armv7",
                                                     "armv8", "arm64", "universal"};

constexpr std::array<std::string_view, 1> kHostNameNames{"APP"};
constexpr std::array<std::string_view, 4> kChannelNames{"MARDELLE", "KESTRIN", "OVRIN", "STAVIK"};
constexpr std::array<std::string_view, 3> kPlatformNames{"WIN", "OSX", "LINUX"};
constexpr std::array<std::string_view, 6> kArchNames{"X86",   "X64",   "ARMv7",
                                                     "ARMv8", "ARM64", "UNIVERSAL"};

constexpr std::array<json::VariantSpec, 1> kHostNameVariants{{{"app", false}}};
constexpr std::array<json::VariantSpec, 4> kChannelVariants{
    {{"mardelle", false}, {"kestrin", false}, {"ovrin", false}, {"stavik", false}}};
constexpr std::array<json::VariantSpec, 3> kPlatformVariants{
    {{"win", false}, {"osx", false}, {"linux", false}}};

constexpr json::EnumSpec kHostNameEnum{"HostName", kHostNameVariants};
constexpr json::EnumSpec kChannelEnum{"ReleaseChannel", kChannelVariants};
constexpr json::EnumSpec kPlatformEnum{"Platform", kPlatformVariants};

constexpr std::string_view kArchExpected = "one of x86, x64, armv7, armv8, arm64, or universal";

constexpr std::array<json::FieldSpec, 4> kHostIdentifierFields{
    {{"name"}, {"release_channel"}, {"platform"}, {"arch"}}};
constexpr json::RecordSpec kHostIdentifierSpec{"HostIdentifier", kHostIdentifierFields};

constexpr std::array<json::FieldSpec, 2> kHostVersionFields{{{"host"}, {"version"}}};
constexpr json::RecordSpec kHostVersionSpec{"HostVersionIdentifier", kHostVersionFields};

constexpr std::array<json::FieldSpec, 2> kModuleFields{{{"host_version"}, {"name"}}};
constexpr json::RecordSpec kModuleSpec{"ModuleIdentifier", kModuleFields};

constexpr std::array<json::FieldSpec, 2> kModuleVersionFields{{{"module"}, {"version"}}};
constexpr json::RecordSpec kModuleVersionSpec{"ModuleVersionIdentifier", kModuleVersionFields};

template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E value) {
  return names.at(static_cast<std::size_t>(value));
}

// A payload-free enumeration read from its text or from {"text":null}.
template <class E>
json::JResult<void> read_plain_enum(json::Deserializer& in, const json::EnumSpec& spec, E& out) {
  auto index = in.read_enum(
      spec, [](std::size_t, json::Deserializer&) -> json::JResult<void> { return {}; });
  if (!index) return fail(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

}  // namespace

std::string_view text_form(HostName value) { return pick(kHostNameTexts, value); }
std::string_view text_form(ReleaseChannel value) { return pick(kChannelTexts, value); }
std::string_view text_form(Platform value) { return pick(kPlatformTexts, value); }
std::string_view text_form(Arch value) { return pick(kArchTexts, value); }

std::string_view variant_name(HostName value) { return pick(kHostNameNames, value); }
std::string_view variant_name(ReleaseChannel value) { return pick(kChannelNames, value); }
std::string_view variant_name(Platform value) { return pick(kPlatformNames, value); }
std::string_view variant_name(Arch value) { return pick(kArchNames, value); }

support::Result<ReleaseChannel, ReleaseChannelParseError> parse_release_channel(
    std::string_view text) {
  for (std::size_t i = 0; i < kChannelTexts.size(); ++i) {
    if (kChannelTexts[i] == text) return static_cast<ReleaseChannel>(i);
  }
  return fail(ReleaseChannelParseError{});
}

std::string host_key(const HostIdentifier& host) {
  return fmt::format("host/{}/{}/{}/{}", text_form(host.name), text_form(host.release_channel),
                     text_form(host.platform), text_form(host.arch));
}

std::string to_string(const HostVersionTriple& version) { return fmt::format("{}", version); }

// ---------------------------------------------------------------------------
// JSON writers

void write_json(json::Writer& out, HostName value) { out.string(text_form(value)); }
void write_json(json::Writer& out, ReleaseChannel value) { out.string(text_form(value)); }
void write_json(json::Writer& out, Platform value) { out.string(text_form(value)); }
void write_json(json::Writer& out, Arch value) { out.string(text_form(value)); }

void write_json(json::Writer& out, const HostIdentifier& value) {
  out.begin_object();
  out.key("name");
  write_json(out, value.name);
  out.key("release_channel");
  write_json(out, value.release_channel);
  out.key("platform");
  write_json(out, value.platform);
  out.key("arch");
  write_json(out, value.arch);
  out.end_object();
}

void write_json(json::Writer& out, const HostVersionTriple& value) {
  out.begin_array()
      .unsigned_number(value.first)
      .unsigned_number(value.second)
      .unsigned_number(value.third)
      .end_array();
}

void write_json(json::Writer& out, const HostVersionIdentifier& value) {
  out.begin_object();
  out.key("host");
  write_json(out, value.host);
  out.key("version");
  write_json(out, value.version);
  out.end_object();
}

void write_json(json::Writer& out, const ModuleIdentifier& value) {
  out.begin_object();
  out.key("host_version");
  write_json(out, value.host_version);
  out.key("name").string(value.name);
  out.end_object();
}

void write_json(json::Writer& out, const ModuleVersionIdentifier& value) {
  out.begin_object();
  out.key("module");
  write_json(out, value.module);
  out.key("version").unsigned_number(value.version);
  out.end_object();
}

// ---------------------------------------------------------------------------
// JSON readers

json::JResult<void> read_json(json::Deserializer& in, HostName& out) {
  return read_plain_enum(in, kHostNameEnum, out);
}

json::JResult<void> read_json(json::Deserializer& in, ReleaseChannel& out) {
  return read_plain_enum(in, kChannelEnum, out);
}

json::JResult<void> read_json(json::Deserializer& in, Platform& out) {
  return read_plain_enum(in, kPlatformEnum, out);
}

// A string only; neither the object form nor any other text is accepted.
json::JResult<void> read_json(json::Deserializer& in, Arch& out) {
  auto text = in.read_string_expecting(kArchExpected);
  if (!text) return fail(std::move(text.error()));
  for (std::size_t i = 0; i < kArchTexts.size(); ++i) {
    if (kArchTexts[i] == *text) {
      out = static_cast<Arch>(i);
      return {};
    }
  }
  return fail(
      in.fix(json::Error::invalid_value(json::Unexpected::string_of(*text), kArchExpected)));
}

json::JResult<void> read_json(json::Deserializer& in, HostIdentifier& out) {
  return in.read_record(kHostIdentifierSpec, [&](std::size_t field, json::Deserializer& value) {
    switch (field) {
      case 0:
        return read_json(value, out.name);
      case 1:
        return read_json(value, out.release_channel);
      case 2:
        return read_json(value, out.platform);
      default:
        return read_json(value, out.arch);
    }
  });
}

json::JResult<void> read_json(json::Deserializer& in, HostVersionTriple& out) {
  std::size_t index = 0;
  return in.read_tuple("tuple struct HostVersionTriple", 3,
                       [&](json::Deserializer& element) -> json::JResult<void> {
                         auto number = element.read_u32();
                         if (!number) return fail(std::move(number.error()));
                         std::uint32_t* slots[] = {&out.first, &out.second, &out.third};
                         *slots[index++] = *number;
                         return {};
                       });
}

json::JResult<void> read_json(json::Deserializer& in, HostVersionIdentifier& out) {
  return in.read_record(kHostVersionSpec, [&](std::size_t field, json::Deserializer& value) {
    return field == 0 ? read_json(value, out.host) : read_json(value, out.version);
  });
}

json::JResult<void> read_json(json::Deserializer& in, ModuleIdentifier& out) {
  return in.read_record(kModuleSpec, [&](std::size_t field, json::Deserializer& value) {
    if (field == 0) return read_json(value, out.host_version);
    return detail::assign(value.read_string(), out.name);
  });
}

json::JResult<void> read_json(json::Deserializer& in, ModuleVersionIdentifier& out) {
  return in.read_record(kModuleVersionSpec, [&](std::size_t field, json::Deserializer& value) {
    if (field == 0) return read_json(value, out.module);
    return detail::assign(value.read_u32(), out.version);
  });
}

// ---------------------------------------------------------------------------
// Diagnostic forms

DebugNode debug_node(HostName value) { return DebugNode::leaf(std::string(variant_name(value))); }
DebugNode debug_node(ReleaseChannel value) {
  return DebugNode::leaf(std::string(variant_name(value)));
}
DebugNode debug_node(Platform value) { return DebugNode::leaf(std::string(variant_name(value))); }
DebugNode debug_node(Arch value) { return DebugNode::leaf(std::string(variant_name(value))); }

DebugNode debug_node(const HostIdentifier& value) {
  return DebugNode::record("HostIdentifier")
      .with("name", debug_node(value.name))
      .with("release_channel", debug_node(value.release_channel))
      .with("platform", debug_node(value.platform))
      .with("arch", debug_node(value.arch));
}

DebugNode debug_node(const HostVersionTriple& value) {
  return DebugNode::tuple("HostVersionTriple")
      .push(number_node(value.first))
      .push(number_node(value.second))
      .push(number_node(value.third));
}

DebugNode debug_node(const HostVersionIdentifier& value) {
  return DebugNode::record("HostVersionIdentifier")
      .with("host", debug_node(value.host))
      .with("version", debug_node(value.version));
}

DebugNode debug_node(const ModuleIdentifier& value) {
  return DebugNode::record("ModuleIdentifier")
      .with("host_version", debug_node(value.host_version))
      .with("name", DebugNode::string(value.name));
}

DebugNode debug_node(const ModuleVersionIdentifier& value) {
  return DebugNode::record("ModuleVersionIdentifier")
      .with("module", debug_node(value.module))
      .with("version", number_node(value.version));
}

DebugNode debug_node(const ModuleHostVersionPair& value) {
  return DebugNode::record("ModuleHostVersionPair")
      .with("host_version", debug_node(value.host_version))
      .with("module_version", number_node(value.module_version));
}

DebugNode debug_node(const HostTaskIdentifier& value) {
  return DebugNode::record("HostTaskIdentifier")
      .with("version", debug_node(value.version))
      .with("from_version", detail::optional_node(value.from_version))
      .with("package_sha256", DebugNode::string(value.package_sha256))
      .with("url", DebugNode::string(value.url));
}

DebugNode debug_node(const ModuleTaskIdentifier& value) {
  return DebugNode::record("ModuleTaskIdentifier")
      .with("version", debug_node(value.version))
      .with("from_version", detail::optional_node(value.from_version))
      .with("package_sha256", DebugNode::string(value.package_sha256))
      .with("url", DebugNode::string(value.url));
}

DebugNode debug_node(const ReleaseChannelParseError&) {
  return DebugNode::leaf("ReleaseChannelParseError");
}

}  // namespace updater_client
