#include "updater_client/src/install_records.hpp"

#include <algorithm>
#include <array>

#include "updater_client/src/detail.hpp"

namespace updater_client {

namespace json = support::json;
using detail::assign;
using support::DebugNode;
using support::fail;

namespace {

constexpr std::array<std::string_view, 3> kInstallStateTexts{"PendingInstall", "Installed",
                                                             "PendingDelete"};
constexpr std::array<json::VariantSpec, 3> kInstallStateVariants{
    {{"PendingInstall", false}, {"Installed", false}, {"PendingDelete", false}}};
constexpr json::EnumSpec kInstallStateEnum{"InstallState", kInstallStateVariants};

constexpr std::array<json::FieldSpec, 5> kHostFields{{{"host_version"},
                                                      {"install_state"},
                                                      {"staging_complete", true},
                                                      {"distro_manifest", true},
                                                      {"modules"}}};
constexpr json::RecordSpec kHostSpec{"Host", kHostFields};

constexpr std::array<json::FieldSpec, 3> kModuleFields{
    {{"module_version"}, {"distro_manifest", true}, {"install_state"}}};
constexpr json::RecordSpec kModuleSpec{"Module", kModuleFields};

json::JResult<void> read_distro(json::Deserializer& in,
                                std::optional<delta_update::Manifest>& out) {
  return assign(delta_update::read_distro_manifest(in), out);
}

}  // namespace

std::string_view text_form(InstallState value) {
  return kInstallStateTexts.at(static_cast<std::size_t>(value));
}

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

void write_json(json::Writer& out, InstallState value) { out.string(text_form(value)); }

void write_json(json::Writer& out, const Module& value) {
  out.begin_object();
  out.key("module_version");
  write_json(out, value.module_version);
  delta_update::write_distro_manifest_json(out, value.distro_manifest);
  out.key("install_state");
  write_json(out, value.install_state);
  out.end_object();
}

void write_json(json::Writer& out, const Host& value) {
  out.begin_object();
  out.key("host_version");
  write_json(out, value.host_version);
  out.key("install_state");
  write_json(out, value.install_state);
  // A false flag is never written.
  if (value.staging_complete) out.key("staging_complete").boolean(true);
  delta_update::write_distro_manifest_json(out, value.distro_manifest);
  out.key("modules").begin_array();
  for (const auto& module : value.modules) write_json(out, module);
  out.end_array();
  out.end_object();
}

void write_json(json::Writer& out, const std::vector<Host>& hosts) {
  out.begin_array();
  for (const auto& host : hosts) write_json(out, host);
  out.end_array();
}

std::string hosts_to_json(const std::vector<Host>& hosts) {
  std::string text;
  json::Writer out(text);
  write_json(out, hosts);
  return text;
}

// ---------------------------------------------------------------------------
// Readers

json::JResult<void> read_json(json::Deserializer& in, InstallState& out) {
  auto index =
      in.read_enum(kInstallStateEnum,
                   [](std::size_t, json::Deserializer&) -> json::JResult<void> { return {}; });
  if (!index) return fail(std::move(index.error()));
  out = static_cast<InstallState>(*index);
  return {};
}

json::JResult<void> read_json(json::Deserializer& in, Module& out) {
  return in.read_record(kModuleSpec, [&](std::size_t field, json::Deserializer& value) {
    switch (field) {
      case 0:
        return read_json(value, out.module_version);
      case 1:
        return read_distro(value, out.distro_manifest);
      default:
        return read_json(value, out.install_state);
    }
  });
}

json::JResult<void> read_json(json::Deserializer& in, Host& out) {
  return in.read_record(kHostSpec, [&](std::size_t field, json::Deserializer& value) {
    switch (field) {
      case 0:
        return read_json(value, out.host_version);
      case 1:
        return read_json(value, out.install_state);
      case 2:
        return assign(value.read_bool(), out.staging_complete);
      case 3:
        return read_distro(value, out.distro_manifest);
      default:
        return detail::read_list(value, out.modules, [](json::Deserializer& d, Module& module) {
          return read_json(d, module);
        });
    }
  });
}

json::JResult<void> read_json(json::Deserializer& in, std::vector<Host>& out) {
  return detail::read_list(in, out,
                           [](json::Deserializer& d, Host& host) { return read_json(d, host); });
}

json::JResult<std::vector<Host>> hosts_from_json(std::string_view text) {
  return json::from_text<std::vector<Host>>(
      text, [](json::Deserializer& in) -> json::JResult<std::vector<Host>> {
        std::vector<Host> hosts;
        if (auto r = read_json(in, hosts); !r) return fail(std::move(r.error()));
        return hosts;
      });
}

// ---------------------------------------------------------------------------
// Diagnostic forms

DebugNode debug_node(InstallState value) { return DebugNode::leaf(std::string(text_form(value))); }

DebugNode debug_node(const HostCurrentVersions& value) {
  DebugNode modules = DebugNode::map();
  for (const auto& [name, version] : value.current_modules) {
    modules.field(support::debug_str(name), detail::number_node(version));
  }
  return DebugNode::record("HostCurrentVersions")
      .with("current_host", debug_node(value.current_host))
      .with("current_modules", std::move(modules))
      .with("last_successful_update", detail::optional_node(value.last_successful_update))
      .with("running_update", detail::optional_node(value.running_update))
      .with("pinned_update", detail::optional_node(value.pinned_update));
}

}  // namespace updater_client
