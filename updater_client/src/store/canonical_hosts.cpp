/*
 * Parses host records from exactly the text layout the writer produces, and rejects anything else
 * so that the general reader can handle it. Each reader matches fixed key literals in order, and
 * any mismatch fails the whole read. An identifier is accepted only when writing it back
 * reproduces the same text. Manifests are skipped over and kept as their stored text.
 */
#include "updater_client/src/store/canonical_hosts.hpp"

#include <string>
#include <utility>

#include "delta_update/src/lib/canonical_manifest.hpp"
#include "support/json/canonical_text.hpp"

namespace updater_client {

namespace json = support::json;
using json::CanonicalText;

namespace {

// An identifier, a few dozen bytes: read by the general reader, taken only
// when it is written back the same.
template <class T>
bool read_identifier(CanonicalText& in, T& out) {
  std::string_view text;
  if (!in.container_text(text)) return false;
  auto value = json::from_text<T>(text, [](json::Deserializer& de) -> json::JResult<T> {
    T read;
    if (auto r = read_json(de, read); !r) return support::fail(std::move(r.error()));
    return read;
  });
  if (!value) return false;
  std::string written;
  json::Writer writer(written);
  write_json(writer, *value);
  // Writing the parsed value back and comparing it rejects text that parses but is not in the
  // writer's form, for example other spacing or key order.
  if (written != text) return false;
  out = std::move(*value);
  return true;
}

bool read_state(CanonicalText& in, InstallState& out) {
  std::string text;
  if (!in.string(text)) return false;
  // Only these three states are accepted; any other string fails the read.
  for (const auto state :
       {InstallState::PendingInstall, InstallState::Installed, InstallState::PendingDelete}) {
    if (text == text_form(state)) {
      out = state;
      return true;
    }
  }
  return false;
}

// A manifest is kept as its text, read only when it is looked at.
bool read_manifest(CanonicalText& in, delta_update::SharedManifest& out) {
  if (in.literal("null")) {
    out.reset();
    return true;
  }
  const std::size_t start = in.position();
  if (!delta_update::skip_canonical_manifest(in)) return false;
  // The manifest is stored as the unparsed text from its start to where the skip stopped.
  out = delta_update::SharedManifest::from_stored_text(std::string(in.text_since(start)));
  return true;
}

// "[" elements separated by "," "]".
template <class T, class Read>
bool read_list(CanonicalText& in, std::vector<T>& out, Read read) {
  if (!in.literal("[")) return false;
  while (!in.literal("]")) {
    // A comma is required before each element after the first, so a trailing comma leaves "]" for
    // the element reader, which fails.
    if (!out.empty() && !in.literal(",")) return false;
    if (!read(in, out.emplace_back())) return false;
  }
  return true;
}

bool read_module(CanonicalText& in, Module& out) {
  return in.literal("{\"module_version\":") && read_identifier(in, out.module_version) &&
         in.literal(",\"distro_manifest\":") && read_manifest(in, out.distro_manifest) &&
         in.literal(",\"install_state\":") && read_state(in, out.install_state) && in.literal("}");
}

bool read_host(CanonicalText& in, Host& out) {
  if (!in.literal("{\"host_version\":") || !read_identifier(in, out.host_version) ||
      !in.literal(",\"install_state\":") || !read_state(in, out.install_state))
    return false;
  // staging_complete appears only when true, so a missing key means false and this literal is
  // optional.
  out.staging_complete = in.literal(",\"staging_complete\":true");
  return in.literal(",\"distro_manifest\":") && read_manifest(in, out.distro_manifest) &&
         in.literal(",\"modules\":") && read_list(in, out.modules, read_module) && in.literal("}");
}

}  // namespace

std::optional<std::vector<Host>> read_canonical_hosts(std::string_view text) {
  CanonicalText in(text);
  std::vector<Host> hosts;
  // Any text after the closing bracket rejects the whole input.
  if (!read_list(in, hosts, read_host) || !in.at_end()) return std::nullopt;
  return hosts;
}

}  // namespace updater_client
