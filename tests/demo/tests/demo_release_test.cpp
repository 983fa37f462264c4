/*
 * Checks the demo release set end to end. The fixture writes the set for 1.0.0 into a temporary
 * directory before each test. The tests read the manifests back, check each package file named by
 * a URL against its size and hash, apply packages with the delta_update applier into a scratch
 * directory, and compare the result with host_tree and module_tree. read_tree turns a directory on
 * disk back into a DemoTree so both sides compare the same way. The last test counts the entry
 * kinds in the host delta's manifest.
 */
#include "tests/demo/demo_release.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "delta_update/src/apply/apply.hpp"
#include "delta_update/src/lib/manifest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace tests::demo {
namespace {

namespace fs = std::filesystem;
using tests::support::read_file;
using tests::support::TempDir;

// Matches the prefix url() writes into the manifests, with the placeholder left unsubstituted.
constexpr std::string_view kBase = "{base}packages/";

// Regular files (bytes, permission bits) and links of a tree; directories
// are implied by the paths.
DemoTree read_tree(const fs::path& root) {
  DemoTree tree;
  for (const auto& [path, entry] : tests::support::snapshot_tree_with_contents(root)) {
    // Only link ('l') and file ('f') entries are kept, so directories and any other kinds drop
    // out.
    if (entry.kind == 'l') {
      tree[path] = DemoNode{.link = true, .bytes = entry.data};
    } else if (entry.kind == 'f') {
      // Masking with 0777 keeps only the permission bits, so the mode compares directly with the
      // 0644 and 0755 used in the trees.
      tree[path] = DemoNode{.link = false, .bytes = entry.data, .mode = entry.mode & 0777};
    }
  }
  return tree;
}

// Equal sizes plus every path of a being found in b means both have the same path set. Mode is
// compared only for files, since links leave it at the default.
bool trees_equal(const DemoTree& a, const DemoTree& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [path, node] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second.link != node.link || other->second.bytes != node.bytes ||
        (!node.link && other->second.mode != node.mode)) {
      return false;
    }
  }
  return true;
}

std::set<std::string> paths(const DemoTree& tree) {
  std::set<std::string> out;
  for (const auto& [path, node] : tree) out.insert(path);
  return out;
}

// The reporter's callback drops every response, and the URL only fills the task identifier. Both
// directories are created first, so a full package is applied onto an empty base.
void apply_package(const fs::path& package, const fs::path& old_dir, const fs::path& new_dir) {
  updater_client::HostTaskIdentifier id;
  id.url = "http://127.0.0.1/demo";
  delta_update::TaskProgressReporter reporter{
      updater_client::TaskKind{updater_client::TaskKind::HostInstall{std::move(id)}},
      [](updater_client::request_id, updater_client::UpdaterResponse) {}, 1, 0};
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  auto applied = delta_update::apply({}, old_dir, new_dir, package, std::move(reporter));
  ASSERT_TRUE(applied) << package << ": " << applied.error().display();
}

// On a parse failure this records a test failure and returns an empty Manifest, so the caller can
// go on.
updater_client::Manifest read_update_manifest(const fs::path& path) {
  auto manifest = updater_client::manifest_from_json(read_file(path));
  EXPECT_TRUE(manifest) << path << ": " << manifest.error().display();
  return manifest ? *manifest : updater_client::Manifest{};
}

// The package file named by a manifest URL, checked against its size and hash.
fs::path package_file(const fs::path& release, std::string_view url, std::string_view sha256,
                      std::optional<std::uint64_t> size) {
  EXPECT_TRUE(url.starts_with(kBase)) << url;
  // For example, "{base}packages/app-1.0.0-full.pkg" maps to release/packages/app-1.0.0-full.pkg.
  const fs::path path = release / "packages" / std::string(url.substr(kBase.size()));
  const std::string bytes = read_file(path);
  EXPECT_EQ(tests::support::sha256_hex(bytes), sha256) << path;
  EXPECT_EQ(size, bytes.size()) << path;
  return path;
}

class DemoReleaseTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly written set whose manifest.json describes 1.0.0, with all six
  // packages listed.
  void SetUp() override {
    auto written = write_demo_release(release_.path(), kFirstRelease);
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(written->size(), 6u);
  }

  // release_ holds the written set; work_ holds the trees built from it.
  TempDir release_;
  TempDir work_;
};

// Rewriting the same directory with 1.0.1 must replace manifest.json, and an unknown release must
// be refused.
TEST_F(DemoReleaseTest, ManifestJsonIsTheCurrentRelease) {
  EXPECT_EQ(read_file(release_ / "manifest.json"),
            read_file(release_.path() / "manifests" / "1.0.0.json"));
  ASSERT_TRUE(write_demo_release(release_.path(), kSecondRelease));
  EXPECT_EQ(read_file(release_ / "manifest.json"),
            read_file(release_.path() / "manifests" / "1.0.1.json"));
  EXPECT_FALSE(write_demo_release(release_.path(), "1.0.2"));
}

TEST_F(DemoReleaseTest, ManifestsDescribeTheHostLineAndItsModule) {
  const auto first = read_update_manifest(release_.path() / "manifests" / "1.0.0.json");
  const auto second = read_update_manifest(release_.path() / "manifests" / "1.0.1.json");
  using updater_client::HostVersionTriple;
  EXPECT_EQ(first.host_updates.full.host_version, (HostVersionTriple{1, 0, 0}));
  EXPECT_TRUE(first.host_updates.deltas.empty());
  EXPECT_EQ(second.host_updates.full.host_version, (HostVersionTriple{1, 0, 1}));
  ASSERT_EQ(second.host_updates.deltas.size(), 1u);
  EXPECT_EQ(second.host_updates.deltas[0].host_version, (HostVersionTriple{1, 0, 0}));
  const std::string module(kModuleName);
  for (const auto* manifest : {&first, &second}) {
    EXPECT_EQ(manifest->host_updates.required_modules, std::vector<std::string>{module});
    ASSERT_TRUE(manifest->host_updates.modules.contains(module));
  }
  EXPECT_EQ(first.host_updates.modules.at(module).full.module_version, 1u);
  const auto& updates = second.host_updates.modules.at(module);
  EXPECT_EQ(updates.full.module_version, 2u);
  ASSERT_EQ(updates.deltas.size(), 1u);
  EXPECT_EQ(updates.deltas[0].host_version, (HostVersionTriple{1, 0, 0}));
  EXPECT_EQ(updates.deltas[0].module_version, 1u);
}

// Each package applied to its base gives the tree it stands for, and the
// deltas give the same trees as the full packages.
TEST_F(DemoReleaseTest, PackagesBuildTheirTrees) {
  const auto first = read_update_manifest(release_.path() / "manifests" / "1.0.0.json");
  const auto second = read_update_manifest(release_.path() / "manifests" / "1.0.1.json");
  const auto& first_module = first.host_updates.modules.at(std::string(kModuleName));
  const auto& second_module = second.host_updates.modules.at(std::string(kModuleName));
  auto file_of = [&](const auto& package) {
    return package_file(release_.path(), package.url, package.package_sha256, package.package_size);
  };
  // An empty old_dir applies the package onto work_/empty; otherwise old_dir names a tree built by
  // an earlier case.
  struct Case {
    fs::path package;
    std::string old_dir;  // empty: a full package
    std::string new_dir;
    DemoTree expected;
  };
  // Order matters: host-1 and module-1 are built before the deltas that read them as their bases.
  const Case cases[] = {
      {file_of(first.host_updates.full), "", "host-1", host_tree(kFirstRelease)},
      {file_of(second.host_updates.full), "", "host-2-full", host_tree(kSecondRelease)},
      {file_of(second.host_updates.deltas[0]), "host-1", "host-2", host_tree(kSecondRelease)},
      {file_of(first_module.full), "", "module-1", module_tree(1)},
      {file_of(second_module.full), "", "module-2-full", module_tree(2)},
      {file_of(second_module.deltas[0]), "module-1", "module-2", module_tree(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package.filename().string());
    const fs::path old_dir = work_ / (c.old_dir.empty() ? "empty" : c.old_dir);
    apply_package(c.package, old_dir, work_ / c.new_dir);
    const DemoTree built = read_tree(work_ / c.new_dir);
    EXPECT_EQ(paths(built), paths(c.expected));
    EXPECT_TRUE(trees_equal(built, c.expected));
  }
}

// The expected counts follow from host_tree: three changed files (launcher, core library, notes)
// are Bsdiff, classic.css is Deleted, LICENSE and help are Existing, the two links are Link, and
// dark.css is New.
TEST_F(DemoReleaseTest, HostDeltaUsesEveryKindButZucchini) {
  const auto second = read_update_manifest(release_.path() / "manifests" / "1.0.1.json");
  const auto& delta = second.host_updates.deltas[0];
  auto manifest = delta_update::read_delta_manifest(
      package_file(release_.path(), delta.url, delta.package_sha256, delta.package_size));
  ASSERT_TRUE(manifest) << manifest.error().display();
  std::map<std::string, std::size_t> kinds;
  for (const auto& [path, entry] : manifest->files) {
    // Maps each entry's alternative to its name; any alternative not matched above is counted as
    // "Link".
    kinds[std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          using E = delta_update::ManifestEntry;
          if constexpr (std::is_same_v<V, E::Deleted>) return "Deleted";
          if constexpr (std::is_same_v<V, E::New>) return "New";
          if constexpr (std::is_same_v<V, E::Existing>) return "Existing";
          if constexpr (std::is_same_v<V, E::Zucchini>) return "Zucchini";
          if constexpr (std::is_same_v<V, E::Bsdiff>) return "Bsdiff";
          return "Link";
        },
        entry.value())]++;
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::size_t>{
                       {"Bsdiff", 3}, {"Deleted", 1}, {"Existing", 2}, {"Link", 2}, {"New", 1}}));
}

}  // namespace
}  // namespace tests::demo
