// Packages built to write outside the new tree, end to end through apply.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "delta_update/src/apply/apply.hpp"
#include "delta_update/src/apply/deferred.hpp"
#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/tests/apply/apply_test_support.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/planted_fifo.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace delta_update {
namespace {

using apply_test::put_file;
using tests::support::existing_entry_json;
using tests::support::link_entry_json;
using tests::support::new_entry_json;
using tests::support::PackageDescription;
using tests::support::tree_contents;

// new_dir_ sits two levels below the root, at work/new, so a key starting "../../" from the new
// tree lands at the root, beside old and outside.
class ApplyHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(old_dir_ / "lib.so", "old library");
    put_file(outside_ / "victim", "precious");
  }

  support::Result<void, DeltaError> run(const PackageDescription& package) {
    const auto path =
        apply_test::write_package(root_.path(), tests::support::brotli_compress(package.tar()));
    return apply(ApplyOptions{FAKE_ZUCCHINI}, old_dir_, new_dir_, path,
                 apply_test::recording_reporter(std::make_shared<apply_test::Recorder>()));
  }

  // Nothing outside the new tree changed.
  void expect_outside_untouched() {
    // tree_contents describes each entry by kind and content, so the single victim file shows as
    // "file precious".
    EXPECT_EQ(tree_contents(outside_),
              (std::map<std::string, std::string>{{"victim", "file precious"}}));
    EXPECT_EQ(tests::support::read_file(old_dir_ / "lib.so"), "old library");
    // "escape" is the name the climbing cases try to create at the root.
    EXPECT_EQ(tree_contents(root_.path()).count("escape"), 0u);
  }

  tests::support::TempDir root_;
  std::filesystem::path old_dir_ = root_ / "old";
  std::filesystem::path new_dir_ = root_ / "work/new";
  std::filesystem::path outside_ = root_ / "outside";
};

TEST_F(ApplyHostile, UnsafeManifestPathsAreRefusedBeforeAnythingIsWritten) {
  const std::string absolute = (outside_ / "victim").string();
  // Each key either climbs with "..", is absolute, or is "..". This covers the New, Existing,
  // Zucchini and Deleted entry kinds.
  const std::pair<std::string, std::string> cases[] = {
      {"../../escape", new_entry_json("x")},
      {"a/../../../escape", new_entry_json("x")},
      {absolute, new_entry_json("x")},
      {"../../outside/victim", existing_entry_json("old library")},
      {"../../old/lib.so", tests::support::patch_entry_json("Zucchini", "a", "b", "wrong\n")},
      {"..", R"("Deleted")"},
  };
  for (const auto& [key, json] : cases) {
    SCOPED_TRACE(key);
    PackageDescription package;
    // A harmless member first: the refusal comes before it is applied.
    package.add_new("first", "first");
    package.entry(key, json);
    package.members().file("files/" + key, "x");
    auto result = run(package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DeltaError::invalid_format(invalid_format::kPathEscapesTree));
    // symlink_status is used so that even a dangling link at the new tree's place would count as
    // having been created.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(new_dir_)));
    expect_outside_untouched();
  }
}

// A FIFO planted in the installed tree would hold the install (and the
// state database's lock) until some writer came along.
TEST_F(ApplyHostile, AFifoAsTheBaseOfAnEntryIsRefusedUnread) {
  // Both of these entry kinds read a base file from the old tree.
  for (const char* kind : {"Existing", "Bsdiff"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all(new_dir_);
    // The pipe from the previous round is removed before a fresh one is planted.
    std::filesystem::remove(old_dir_ / "pipe");
    tests::support::PlantedFifo fifo(old_dir_ / "pipe");
    PackageDescription package;
    if (std::string_view(kind) == "Existing") {
      package.add_existing("pipe", "");
    } else {
      package.add_bsdiff("pipe", "", "patched");
    }
    auto result = run(package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DeltaError::io(support::IoError::custom(
                                  support::IoErrorKind::InvalidInput, "not a regular file")));
    // The FIFO must never have been opened for reading; opening it would have blocked the install.
    EXPECT_FALSE(fifo.released_a_reader());
    EXPECT_FALSE(std::filesystem::exists(new_dir_ / "pipe"));
  }
}

// For a ".." key with a Zucchini entry, the expected error is the patch-suffix one, not
// kPathEscapesTree.
TEST_F(ApplyHostile, ZucchiniKeyWithoutAFileNameKeepsItsOwnRefusal) {
  PackageDescription package;
  package.entry("..", tests::support::patch_entry_json("Zucchini", "a", "b", "x"));
  package.members().file("files/..", "x");
  auto result = run(package);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            DeltaError::invalid_format(invalid_format::kArchiveCouldNotAppendPatchSuffix));
  expect_outside_untouched();
}

// The manifest key is harmless; only the member name climbs, and the member is refused because no
// manifest entry matches it.
TEST_F(ApplyHostile, MemberThatClimbsOutIsNotInTheManifest) {
  PackageDescription package;
  package.entry("escape", new_entry_json("x"));
  package.members().file("files/../../escape", "x");
  auto result = run(package);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DeltaError::invalid_format(invalid_format::kNotInManifest));
  expect_outside_untouched();
}

// Each case makes "dir" a link to the outside directory, then adds an entry below it.
TEST_F(ApplyHostile, NothingIsWrittenThroughALinkInTheTree) {
  const std::string outside = outside_.string();
  struct Case {
    const char* name;
    PackageDescription package;
  };
  std::vector<Case> cases;
  {
    PackageDescription p;
    p.add_symlink("dir", outside).add_new("dir/victim", "pwned");
    cases.push_back({"new file below a link", p});
  }
  {
    PackageDescription p;
    p.add_symlink("dir", outside).add_existing("dir/victim", "old library");
    // Gives the Existing entry a base in the old tree. The loop removes it again after each case.
    put_file(old_dir_ / "dir/victim", "old library");
    cases.push_back({"unchanged file below a link", p});
  }
  {
    PackageDescription p;
    p.add_symlink("dir", outside).add_bsdiff("dir/victim", "old library", "pwned");
    cases.push_back({"patched file below a link", p});
  }
  {
    PackageDescription p;
    p.add_symlink("dir", outside)
        .add_zucchini("dir/victim", "old library", "old libraryx", "append x\n");
    cases.push_back({"zucchini patch below a link", p});
  }
  {
    PackageDescription p;
    p.add_symlink("dir", outside).add_directory("dir/sub");
    cases.push_back({"directory below a link", p});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(new_dir_);
    auto result = run(c.package);
    ASSERT_FALSE(result.has_value());
    // The link is met on the way (not a directory, or a loop).
    ASSERT_TRUE(result.error().is<DeltaError::Io>()) << result.error().debug();
    expect_outside_untouched();
    std::filesystem::remove_all(old_dir_ / "dir");
  }
}

// The second member at the same path must replace the link rather than write through it into the
// victim.
TEST_F(ApplyHostile, ALinkMemberIsReplacedNotWrittenThrough) {
  // The same Link entry twice: first a link to the victim, then a file.
  PackageDescription package;
  package.entry("lnk", link_entry_json("whatever"));
  package.members().symlink("files/lnk", (outside_ / "victim").string()).file("files/lnk", "mine");
  ASSERT_TRUE(run(package).has_value());
  EXPECT_EQ(tree_contents(new_dir_), (std::map<std::string, std::string>{{"lnk", "file mine"}}));
  expect_outside_untouched();
}

TEST_F(ApplyHostile, HardLinksOutsideTheTreeAreRefused) {
  // The hard link target is spelled three ways: absolute, climbing from the new tree, and climbing
  // out from under files/.
  const std::string names[] = {(outside_ / "victim").string(), "../../outside/victim",
                               "files/../../../outside/victim"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(new_dir_);
    PackageDescription package;
    package.entry("h", link_entry_json(name));
    package.members().hard_link("files/h", name);
    auto result = run(package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DeltaError::invalid_format(invalid_format::kHardLinkOutsideTree));
    expect_outside_untouched();
  }
}

// A hard link target named under files/ that stays in the package is accepted, and the link reads
// the target's bytes.
TEST_F(ApplyHostile, HardLinkInsideTheTreeIsMade) {
  PackageDescription package;
  package.add_new("target", "target bytes");
  package.entry("h", link_entry_json("target"));
  package.members().hard_link("files/h", "files/target");
  auto result = run(package);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(tests::support::read_file(new_dir_ / "h"), "target bytes");
  expect_outside_untouched();
}

}  // namespace
}  // namespace delta_update
