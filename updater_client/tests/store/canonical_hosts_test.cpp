/*
 * Tests read_canonical_hosts, a reader that accepts only the exact text hosts_to_json writes. In
 * the round trip, reading the writer's text must give back the records, and writing them again
 * must give the same text and agree with the general reader hosts_from_json. Any other spelling of
 * the text must come back empty and be left to the general reader.
 */
#include "updater_client/src/store/canonical_hosts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater_client {
namespace {

const HostIdentifier kHost{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64};

// A version-2 distro manifest with one new file under `path` and a fixed sha256 digest.
delta_update::Manifest files(std::string path) {
  delta_update::Manifest manifest;
  manifest.manifest_version = 2;
  manifest.files.emplace(std::move(path),
                         delta_update::ManifestEntry{delta_update::ManifestEntry::New{
                             delta_update::FileHash::sha256(std::string(64, 'c'))}});
  return manifest;
}

// A host of kHost at version 1.0.patch in the given state, without distro manifest or modules.
Host host(std::uint32_t patch, InstallState state) {
  Host out;
  out.host_version = {kHost, {1, 0, patch}};
  out.install_state = state;
  return out;
}

// The sets are: none, a lone PendingDelete host, a staged host, and two hosts in both orders.
// Quotes, backslashes and a newline in paths and a module name exercise string escaping.
std::vector<std::vector<Host>> host_states() {
  Host staged = host(2, InstallState::PendingInstall);
  staged.staging_complete = true;
  staged.distro_manifest = files("bin/app");
  Host full = host(1, InstallState::Installed);
  full.distro_manifest = files("lib/\"quoted\"\n");
  Module core;
  core.module_version = {{full.host_version, "core \\ \"x\""}, 3};
  core.install_state = InstallState::Installed;
  core.distro_manifest = files("core.so");
  Module pending;
  pending.module_version = {{full.host_version, "extra"}, 0};
  pending.install_state = InstallState::PendingDelete;
  full.modules = {core, pending};
  return {{}, {host(9, InstallState::PendingDelete)}, {staged}, {full, staged}, {staged, full}};
}

// Records whose text is the writer's are read as the general reader reads
// them, in their order, and give back that text.
TEST(CanonicalHosts, ReadsWhatTheWriterWrites) {
  // Equality after writing again shows the reader loses nothing the writer put in.
  for (const auto& hosts : host_states()) {
    const std::string text = hosts_to_json(hosts);
    const auto read = read_canonical_hosts(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, hosts) << text;
    EXPECT_EQ(hosts_to_json(*read), text);
    auto general = hosts_from_json(text);
    ASSERT_TRUE(general) << general.error().display();
    EXPECT_EQ(*read, *general);
  }
}

// Texts the general reader takes (or refuses) but that are not the writer's
// text for what they hold: absent, so the general reader reads them and
// put_hosts writes the writer's text over them.
TEST(CanonicalHosts, LeavesEveryOtherFormToTheGeneralReader) {
  // Element [3][0] is the fully installed host with two modules.
  Host with_module = host_states()[3][0];
  const std::string base = hosts_to_json({with_module});
  const std::string version = R"({"host":{"name":"app","release_channel":"stavik",)"
                              R"("platform":"linux","arch":"x64"},"version":[1,0,1]})";
  // The later texts are built by replacing pieces of the writer's text, so each piece must be
  // present there first.
  ASSERT_NE(base.find(version), std::string::npos);
  // Replaces the first match only, and an absent piece fails the test.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each text differs from the writer's own form. The variants are surrounding whitespace,
  // trailing text, extra or run-together arrays and a trailing comma, an explicit default value or
  // unknown key, an enum given as an object, spacing or a leading zero in a number, reordered
  // keys, an escaped slash, a dropped field, an array form and an explicit null.
  const std::string texts[] = {
      "",
      " []",
      "[] ",
      "[]x",
      "[],[]",
      "[" + base.substr(1, base.size() - 2) + ",]",
      "[" + base.substr(1, base.size() - 2) + base.substr(1),
      replaced(R"("install_state":"Installed","distro)",
               R"("install_state":"Installed","staging_complete":false,"distro)"),
      replaced(R"("install_state":"Installed","distro)",
               R"("install_state":"Installed","x":1,"distro)"),
      replaced(R"("install_state":"Installed","distro)",
               R"("install_state":{"Installed":null},"distro)"),
      replaced(R"("version":[1,0,1]})", R"("version":[1, 0,1]})"),
      replaced(R"("version":[1,0,1]})", R"("version":[1,0,01]})"),
      replaced(R"({"name":"app","release_channel":"stavik")",
               R"({"release_channel":"stavik","name":"app")"),
      replaced(R"("name":"core)", R"("name" :"core)"),
      replaced(R"("lib/\"quoted\"\n")", R"("lib\/\"quoted\"\n")"),
      replaced(R"(,"install_state":"PendingDelete"})", R"(})"),
      R"([{"host_version":)" + version + R"(,"install_state":"Installed","modules":[]}])",
      R"([[)" + version + R"(,"Installed",false,null,[]]])",
      R"([{"host_version":)" + version +
          R"(,"install_state":"Installed","distro_manifest":null,)"
          R"("modules":[]}] )",
  };
  // A refused text gives an empty result rather than an error, which leaves the text to the
  // general reader.
  for (const auto& text : texts) {
    EXPECT_FALSE(read_canonical_hosts(text)) << text;
  }
}

}  // namespace
}  // namespace updater_client
