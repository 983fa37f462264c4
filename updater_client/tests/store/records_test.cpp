#include "updater_client/src/store/records.hpp"

#include <gtest/gtest.h>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/db/transaction.hpp"
#include "updater_client/tests/db_test_support.hpp"

namespace updater_client {
namespace {

using testing::ScratchDir;

const HostIdentifier kHost{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64};

Host sample_host() {
  Host host;
  host.host_version = {kHost, {1, 0, 9}};
  host.install_state = InstallState::Installed;
  delta_update::Manifest files;
  files.manifest_version = 1;
  files.files.emplace("bin/app", delta_update::ManifestEntry{delta_update::ManifestEntry::New{
                                     delta_update::FileHash::sha256(std::string(64, 'a'))}});
  host.distro_manifest = files;
  Module module;
  module.module_version = {{host.host_version, "core"}, 3};
  module.install_state = InstallState::PendingInstall;
  host.modules.push_back(module);
  return host;
}

Manifest sample_manifest() {
  Manifest manifest;
  manifest.host_updates.full = {{1, 0, 9}, std::string(64, 'b'), 1024, "https://x/full"};
  manifest.host_updates.required_modules = {"core"};
  manifest.metadata_version = 7;
  return manifest;
}

TEST(StoredRecords, HostStateKeepsNoRowApartFromAnEmptyList) {
  ScratchDir dir;
  auto db = testing::open_unheld(dir.database());
  ASSERT_TRUE(db) << db.error().display();

  auto absent = get_hosts(*db, kHost);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(put_hosts(*db, kHost, {}));
  auto empty = get_hosts(*db, kHost);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  const std::vector<Host> hosts{sample_host()};
  ASSERT_TRUE(put_hosts(*db, kHost, hosts));
  auto back = get_hosts(*db, kHost);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, hosts);

  // Stored under the host key, as the compact host-state text.
  auto text = get_value(db->lock(), "host/app/stavik/linux/x64");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, hosts_to_json(hosts));

  // Another host line has its own key.
  HostIdentifier other = kHost;
  other.release_channel = ReleaseChannel::OVRIN;
  auto other_hosts = get_hosts(*db, other);
  ASSERT_TRUE(other_hosts);
  EXPECT_FALSE(other_hosts->has_value());
}

TEST(StoredRecords, LatestManifestRoundTripAndWholeTextRule) {
  ScratchDir dir;
  auto db = testing::open_unheld(dir.database());
  ASSERT_TRUE(db);

  auto absent = get_latest_manifest(*db, kHost);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  const Manifest manifest = sample_manifest();
  ASSERT_TRUE(put_manifest(*db, latest_manifest_key(host_key(kHost)), manifest));
  auto back = get_latest_manifest(*db, kHost);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, manifest);

  // A known-good manifest is stored apart and is not the latest one.
  Manifest known_good = manifest;
  known_good.metadata_version = 8;
  ASSERT_TRUE(put_manifest(*db, known_good_manifest_key(host_key(kHost)), known_good));
  back = get_latest_manifest(*db, kHost);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->metadata_version, 7u);

  // Only white space may follow a stored value.
  ASSERT_TRUE(put_value(db->lock(), "latest/host/app/stavik/linux/x64",
                        manifest_to_json(manifest) + " \n"));
  EXPECT_TRUE(get_latest_manifest(*db, kHost));
  ASSERT_TRUE(put_value(db->lock(), "host/app/stavik/linux/x64", "[] x"));
  auto bad = get_hosts(*db, kHost);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "trailing characters at line 1 column 4");
}

// A run copies the host records many times: copies share the manifest of a
// record, which still compares by value, and a record read back from its
// text holds a manifest equal to the one written.
TEST(StoredRecords, CopiesShareTheManifestThatComparesByValue) {
  const Host host = sample_host();
  const Host copy = host;
  ASSERT_TRUE(copy.distro_manifest);
  EXPECT_EQ(&*copy.distro_manifest, &*host.distro_manifest);

  Host rebuilt = sample_host();
  EXPECT_NE(&*rebuilt.distro_manifest, &*host.distro_manifest);
  EXPECT_EQ(rebuilt, host);
  delta_update::Manifest other = *host.distro_manifest;
  other.files.emplace("bin/extra",
                      delta_update::ManifestEntry{delta_update::ManifestEntry::Deleted{}});
  rebuilt.distro_manifest = other;
  EXPECT_NE(rebuilt, host);
  rebuilt.distro_manifest.reset();
  EXPECT_NE(rebuilt, host);
  Host absent = sample_host();
  absent.distro_manifest = std::nullopt;
  EXPECT_EQ(rebuilt, absent);

  auto read = hosts_from_json(hosts_to_json({host, absent}));
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], host);
  EXPECT_FALSE((*read)[1].distro_manifest);
}

Host host_at(std::uint32_t patch, InstallState state) {
  Host host = sample_host();
  host.host_version.version = {1, 0, patch};
  host.install_state = state;
  return host;
}

// The host state read by one connection is kept, but every read still gives
// what is stored: a text changed by another connection, a text a transaction
// wrote and then rolled back, a text written by put_value itself.
TEST(StoredRecords, EveryReadGivesWhatIsStored) {
  ScratchDir dir;
  const std::vector<Host> first{host_at(1, InstallState::Installed)};
  const std::vector<Host> second{host_at(2, InstallState::PendingInstall)};
  const std::vector<Host> third{host_at(3, InstallState::PendingDelete)};
  {
    auto db = testing::open_unheld(dir.database());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(put_hosts(*db, kHost, first));
    auto read = get_hosts(*db, kHost);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, first);
  }
  {  // another connection changes the text between two operations
    auto db = testing::open_unheld(dir.database());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(put_value(db->lock(), "host/app/stavik/linux/x64", hosts_to_json(second)));
  }
  auto db = testing::open_unheld(dir.database());
  ASSERT_TRUE(db) << db.error().display();
  auto read = get_hosts(*db, kHost);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, second);
  {  // written inside a transaction that is rolled back
    auto transaction = begin_transaction(*db);
    ASSERT_TRUE(transaction) << transaction.error().display();
    ASSERT_TRUE(put_hosts(*db, kHost, third));
    auto inside = get_hosts(*db, kHost);
    ASSERT_TRUE(inside && *inside);
    EXPECT_EQ(**inside, third);
  }
  read = get_hosts(*db, kHost);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, second);
  ASSERT_TRUE(put_value(db->lock(), "host/app/stavik/linux/x64", hosts_to_json(first)));
  read = get_hosts(*db, kHost);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, first);
  ASSERT_TRUE(delete_value(db->lock(), "host/app/stavik/linux/x64"));
  read = get_hosts(*db, kHost);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

// Writing back the records as read stores the writer's text: a stored text
// in another form (white space, a false "staging_complete", an unknown
// member) is replaced even though the records are the same.
TEST(StoredRecords, RecordsWrittenBackAsReadStoreTheWritersText) {
  ScratchDir dir;
  auto db = testing::open_unheld(dir.database());
  ASSERT_TRUE(db) << db.error().display();
  const std::vector<Host> hosts{host_at(4, InstallState::Installed)};
  const std::string canonical = hosts_to_json(hosts);
  std::string other = canonical;
  other.insert(other.find("\"install_state\""), "\"staging_complete\":false, \"note\":[1], ");
  other = " " + other + "\n";
  ASSERT_TRUE(put_value(db->lock(), "host/app/stavik/linux/x64", other));
  auto read = get_hosts(*db, kHost);
  ASSERT_TRUE(read && *read);
  ASSERT_EQ(**read, hosts);
  ASSERT_TRUE(put_hosts(*db, kHost, **read));
  auto text = get_value(db->lock(), "host/app/stavik/linux/x64");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, canonical);
  // Unchanged and in the writer's form: the same text stays.
  ASSERT_TRUE(put_hosts(*db, kHost, hosts));
  text = get_value(db->lock(), "host/app/stavik/linux/x64");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, canonical);
}

}  // namespace
}  // namespace updater_client
