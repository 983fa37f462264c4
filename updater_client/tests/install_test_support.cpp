/*
 * Implements the shared install-test helpers. It provides record builders and a directory listing
 * for comparing trees. It also provides the InstallRoot fixture, which opens the state database
 * once in SetUp and then writes and reads host lists through it, keyed by host identifier.
 */
#include "updater_client/tests/install_test_support.hpp"

#include <utility>

#include "tests/support/tree_snapshot.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client::testing {

namespace fs = std::filesystem;

// 64 characters, the length of a hexadecimal SHA-256 digest.
std::string sha(char digit) { return std::string(64, digit); }

// The built record has no modules and no distro manifest.
Host make_host(HostVersionTriple version, InstallState state, bool staging_complete,
               const HostIdentifier& host) {
  Host record;
  record.host_version = {host, version};
  record.install_state = state;
  record.staging_complete = staging_complete;
  return record;
}

Module make_module(const Host& host, std::string name, std::uint32_t version, InstallState state) {
  return Module{{{host.host_version, std::move(name)}, version}, std::nullopt, state};
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& [name, entry] : tests::support::snapshot_tree(dir)) {
    // The database and its journal are not part of the install tree.
    if (name.starts_with("installer.db")) continue;
    out.insert(entry.kind == 'd' ? name + "/" : name);
  }
  return out;
}

// ASSERT in SetUp stops the test before its body when the database cannot be opened, since the
// other members dereference database_.
void InstallRoot::SetUp() {
  auto opened = open_unheld(dir_.database());
  ASSERT_TRUE(opened) << opened.error().debug();
  database_.emplace(std::move(*opened));
}

void InstallRoot::store(const std::vector<Host>& hosts, const HostIdentifier& host) {
  auto written = put_hosts(*database_, host, hosts);
  ASSERT_TRUE(written) << written.error().debug();
}

// get_hosts yields an optional list. A read error is reported as a test failure but still returns
// nullopt, so callers see the same value as for a missing row.
std::optional<std::vector<Host>> InstallRoot::stored(const HostIdentifier& host) {
  auto hosts = get_hosts(*database_, host);
  EXPECT_TRUE(hosts) << hosts.error().debug();
  return hosts ? *hosts : std::nullopt;
}

// Reads the raw stored text under the host's key without parsing it, so malformed values can be
// inspected.
std::optional<std::string> InstallRoot::stored_text(const HostIdentifier& host) {
  auto text = get_value(database_->lock(), host_key(host));
  EXPECT_TRUE(text) << text.error().debug();
  return text ? *text : std::nullopt;
}

}  // namespace updater_client::testing
