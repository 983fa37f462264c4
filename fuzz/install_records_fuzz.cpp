// The install records reader (a host state with its modules, install states
// and stored package manifests) on any text. Records that read are written
// back and must read again as the same value; their current versions are
// rendered in both diagnostic forms.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "updater_client/src/install_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hosts = updater_client::hosts_from_json(text);
  if (!hosts) {
    (void)hosts.error().display();
    (void)hosts.error().debug();
    return 0;
  }
  const std::string written = updater_client::hosts_to_json(*hosts);
  auto again = updater_client::hosts_from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *hosts);
  FUZZ_CHECK(updater_client::hosts_to_json(*again) == written);

  updater_client::HostCurrentVersions versions;
  versions.current_host = updater_client::max_installed_host_version(*hosts, {});
  for (const auto& host : *hosts) {
    (void)updater_client::debug_node(host.install_state).render();
    for (const auto& module : host.modules) {
      versions.current_modules[module.module_version.module.name] = module.module_version.version;
    }
  }
  const auto node = updater_client::debug_node(versions);
  (void)node.render(false);
  (void)node.render(true);
  return 0;
}
