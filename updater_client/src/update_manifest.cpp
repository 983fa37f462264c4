#include "updater_client/src/update_manifest.hpp"

#include <array>

#include "updater_client/src/detail.hpp"

namespace updater_client {

namespace json = support::json;
using detail::assign;
using detail::number_node;
using support::DebugNode;
using support::fail;

namespace {

constexpr std::array<json::FieldSpec, 2> kManifestFields{
    {{"metadata_version", true}, {"required_update", true}}};
constexpr json::RecordSpec kManifestSpec{"Manifest", kManifestFields, false};

constexpr std::array<json::FieldSpec, 4> kHostUpdatesFields{
    {{"full"}, {"deltas"}, {"modules"}, {"required_modules"}}};
constexpr json::RecordSpec kHostUpdatesSpec{"HostUpdates", kHostUpdatesFields};

constexpr std::array<json::FieldSpec, 2> kModuleUpdatesFields{{{"full"}, {"deltas"}}};
constexpr json::RecordSpec kModuleUpdatesSpec{"ModuleUpdates", kModuleUpdatesFields};

constexpr std::array<json::FieldSpec, 4> kHostPackageFields{
    {{"host_version"}, {"package_sha256"}, {"package_size", true}, {"url"}}};
constexpr json::RecordSpec kHostPackageSpec{"HostUpdatePackage", kHostPackageFields};

constexpr std::array<json::FieldSpec, 5> kModulePackageFields{
    {{"host_version"}, {"module_version"}, {"package_sha256"}, {"package_size", true}, {"url"}}};
constexpr json::RecordSpec kModulePackageSpec{"ModuleUpdatePackage", kModulePackageFields};

json::JResult<void> read_size(json::Deserializer& in, std::optional<std::uint64_t>& out) {
  return assign(in.read_optional<std::uint64_t>([](json::Deserializer& d) { return d.read_u64(); }),
                out);
}

template <class T>
json::JResult<void> read_one(json::Deserializer& in, T& out) {
  return read_json(in, out);
}

DebugNode size_node(const std::optional<std::uint64_t>& size) {
  return detail::optional_node(size, [](std::uint64_t v) { return number_node(v); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers

void write_json(json::Writer& out, const HostUpdatePackage& value) {
  out.begin_object();
  out.key("host_version");
  write_json(out, value.host_version);
  out.key("package_sha256").string(value.package_sha256);
  if (value.package_size) out.key("package_size").unsigned_number(*value.package_size);
  out.key("url").string(value.url);
  out.end_object();
}

void write_json(json::Writer& out, const ModuleUpdatePackage& value) {
  out.begin_object();
  out.key("host_version");
  write_json(out, value.host_version);
  out.key("module_version").unsigned_number(value.module_version);
  out.key("package_sha256").string(value.package_sha256);
  if (value.package_size) out.key("package_size").unsigned_number(*value.package_size);
  out.key("url").string(value.url);
  out.end_object();
}

void write_json(json::Writer& out, const ModuleUpdates& value) {
  out.begin_object();
  out.key("full");
  write_json(out, value.full);
  out.key("deltas").begin_array();
  for (const auto& delta : value.deltas) write_json(out, delta);
  out.end_array();
  out.end_object();
}

void write_json(json::Writer& out, const Manifest& value) {
  const HostUpdates& host = value.host_updates;
  out.begin_object();
  out.key("full");
  write_json(out, host.full);
  out.key("deltas").begin_array();
  for (const auto& delta : host.deltas) write_json(out, delta);
  out.end_array();
  out.key("modules").begin_object();
  for (const auto& [name, module] : host.modules) {
    out.key(name);
    write_json(out, module);
  }
  out.end_object();
  out.key("required_modules").begin_array();
  for (const auto& name : host.required_modules) out.string(name);
  out.end_array();
  out.key("metadata_version");
  if (value.metadata_version) {
    out.unsigned_number(*value.metadata_version);
  } else {
    out.null();
  }
  if (value.required_update) out.key("required_update").boolean(*value.required_update);
  out.end_object();
}

std::string manifest_to_json(const Manifest& value) {
  std::string text;
  text.reserve(128);
  json::Writer out(text);
  write_json(out, value);
  return text;
}

// ---------------------------------------------------------------------------
// Readers

json::JResult<void> read_json(json::Deserializer& in, HostUpdatePackage& out) {
  return in.read_record(kHostPackageSpec, [&](std::size_t field, json::Deserializer& value) {
    switch (field) {
      case 0:
        return read_json(value, out.host_version);
      case 1:
        return assign(value.read_string(), out.package_sha256);
      case 2:
        return read_size(value, out.package_size);
      default:
        return assign(value.read_string(), out.url);
    }
  });
}

json::JResult<void> read_json(json::Deserializer& in, ModuleUpdatePackage& out) {
  return in.read_record(kModulePackageSpec, [&](std::size_t field, json::Deserializer& value) {
    switch (field) {
      case 0:
        return read_json(value, out.host_version);
      case 1:
        return assign(value.read_u32(), out.module_version);
      case 2:
        return assign(value.read_string(), out.package_sha256);
      case 3:
        return read_size(value, out.package_size);
      default:
        return assign(value.read_string(), out.url);
    }
  });
}

json::JResult<void> read_json(json::Deserializer& in, ModuleUpdates& out) {
  return in.read_record(kModuleUpdatesSpec, [&](std::size_t field, json::Deserializer& value) {
    if (field == 0) return read_json(value, out.full);
    return detail::read_list(value, out.deltas, read_one<ModuleUpdatePackage>);
  });
}

json::JResult<void> read_json(json::Deserializer& in, HostUpdates& out) {
  return in.read_record(kHostUpdatesSpec, [&](std::size_t field, json::Deserializer& value) {
    switch (field) {
      case 0:
        return read_json(value, out.full);
      case 1:
        return detail::read_list(value, out.deltas, read_one<HostUpdatePackage>);
      case 2:
        out.modules.clear();
        return value.read_map([&](std::string name, json::Deserializer& module) {
          ModuleUpdates updates;
          if (auto r = read_json(module, updates); !r) return r;
          // A name given twice keeps the later value.
          out.modules.insert_or_assign(std::move(name), std::move(updates));
          return json::JResult<void>();
        });
      default:
        return detail::read_list(
            value, out.required_modules,
            [](json::Deserializer& d, std::string& name) { return assign(d.read_string(), name); });
    }
  });
}

json::JResult<void> read_host_updates(const json::Value& members, HostUpdates& out) {
  auto in = json::value_deserializer(members);
  return read_json(*in, out);
}

json::JResult<void> read_json(json::Deserializer& in, Manifest& out) {
  Manifest value;
  std::vector<json::Value::Member> set_aside;
  const json::MemberFn unknown = [&](std::string key,
                                     json::Deserializer& member) -> json::JResult<void> {
    auto whole = member.read_value();
    if (!whole) return fail(std::move(whole.error()));
    set_aside.emplace_back(std::move(key), std::move(*whole));
    return {};
  };
  const json::EndFn at_end = [&]() -> json::JResult<void> {
    return read_host_updates(json::Value::object(std::move(set_aside)), value.host_updates);
  };
  auto done = in.read_record(
      kManifestSpec,
      [&](std::size_t field, json::Deserializer& member) -> json::JResult<void> {
        if (field == 0) {
          return assign(member.read_optional<std::uint32_t>(
                            [](json::Deserializer& d) { return d.read_u32(); }),
                        value.metadata_version);
        }
        return assign(
            member.read_optional<bool>([](json::Deserializer& d) { return d.read_bool(); }),
            value.required_update);
      },
      &unknown, &at_end);
  if (!done) return done;
  out = std::move(value);
  return {};
}

json::JResult<Manifest> manifest_from_json(std::string_view text) {
  return json::from_text<Manifest>(text, [](json::Deserializer& in) -> json::JResult<Manifest> {
    Manifest value;
    if (auto r = read_json(in, value); !r) return fail(std::move(r.error()));
    return value;
  });
}

// ---------------------------------------------------------------------------
// Diagnostic forms

DebugNode debug_node(const HostUpdatePackage& value) {
  return DebugNode::record("HostUpdatePackage")
      .with("host_version", debug_node(value.host_version))
      .with("package_sha256", DebugNode::string(value.package_sha256))
      .with("package_size", size_node(value.package_size))
      .with("url", DebugNode::string(value.url));
}

DebugNode debug_node(const ModuleUpdatePackage& value) {
  return DebugNode::record("ModuleUpdatePackage")
      .with("host_version", debug_node(value.host_version))
      .with("module_version", number_node(value.module_version))
      .with("package_sha256", DebugNode::string(value.package_sha256))
      .with("package_size", size_node(value.package_size))
      .with("url", DebugNode::string(value.url));
}

DebugNode debug_node(const ModuleUpdates& value) {
  return DebugNode::record("ModuleUpdates")
      .with("full", debug_node(value.full))
      .with("deltas", detail::list_node(value.deltas));
}

DebugNode debug_node(const HostUpdates& value) {
  DebugNode modules = DebugNode::map();
  for (const auto& [name, module] : value.modules) {
    modules.field(support::debug_str(name), debug_node(module));
  }
  return DebugNode::record("HostUpdates")
      .with("full", debug_node(value.full))
      .with("deltas", detail::list_node(value.deltas))
      .with("modules", std::move(modules))
      .with("required_modules",
            detail::list_node(value.required_modules,
                              [](const std::string& name) { return DebugNode::string(name); }));
}

DebugNode debug_node(const Manifest& value) {
  return DebugNode::record("Manifest")
      .with("host_updates", debug_node(value.host_updates))
      .with("metadata_version",
            detail::optional_node(value.metadata_version,
                                  [](std::uint32_t v) { return number_node(v); }))
      .with("required_update", detail::optional_node(value.required_update,
                                                     [](bool v) { return detail::bool_node(v); }));
}

}  // namespace updater_client
