/*
 * Runs apply end to end: each test writes a package into a temporary directory, applies it from an
 * old tree to a new one with a recording reporter, and checks the resulting tree, the returned
 * DeltaError and the percentages sent. Packages come from a PackageDescription, compressed either
 * as one plain brotli stream or as an indexed container, or from hand-built TarWriter archives
 * when the member layout itself is under test.
 */
#include "delta_update/src/apply/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "delta_update/tests/apply/apply_test_support.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace delta_update {
namespace {

using apply_test::put_file;
using apply_test::recorded_percents;
using apply_test::Recorder;
using support::IoError;
using support::IoErrorKind;
using tests::support::brotli_compress;
using tests::support::new_entry_json;
using tests::support::PackageDescription;
using tests::support::TarWriter;
using tests::support::tree_contents;

enum class Container { Plain, Indexed };

// Indexed cuts the tar into 4096-byte pieces with window bits 22, one container chunk each; Plain
// is one brotli_compress stream.
std::string pack(const std::string& tar, Container container) {
  // Small chunks, so that indexed packages have several batches.
  return container == Container::Plain ? brotli_compress(tar, 5)
                                       : apply_test::indexed_package(tar, 22, 4096);
}

// run_bytes writes the package as package.br in the temporary root and applies it with a reporter
// starting at last_percent; run packs a description first. recorder_ is shared with that reporter,
// so looping tests replace it to start each case with no responses.
class ApplyTest : public ::testing::Test {
 protected:
  support::Result<void, DeltaError> run_bytes(std::string_view package,
                                              std::uint32_t last_percent = 0) {
    const auto path = apply_test::write_package(root_.path(), package);
    return apply(options_, old_dir_, new_dir_, path,
                 apply_test::recording_reporter(recorder_, last_percent));
  }
  support::Result<void, DeltaError> run(const PackageDescription& package,
                                        Container container = Container::Plain,
                                        std::uint32_t last_percent = 0) {
    return run_bytes(pack(package.tar(), container), last_percent);
  }
  std::vector<double> percents() const { return recorded_percents(*recorder_); }

  tests::support::TempDir root_;
  // Neither tree is created here: tests put files into old_dir_ as they need them, and those that
  // need new_dir_ to exist beforehand create it themselves.
  std::filesystem::path old_dir_ = root_ / "old";
  std::filesystem::path new_dir_ = root_ / "new";
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  ApplyOptions options_{FAKE_ZUCCHINI};
};

class ApplyWholePackage : public ApplyTest, public ::testing::WithParamInterface<Container> {};

TEST_P(ApplyWholePackage, BuildsTheNewTree) {
  const std::string big_old = indexed_test::random_bytes(300000, 1);
  std::string big_new = big_old;
  // The new data.bin differs from the 300000-byte old one in 5000 random bytes at offset 1000 and
  // a four-byte tail, so the Bsdiff entry must carry both changes.
  big_new.replace(1000, 5000, indexed_test::random_bytes(5000, 2));
  big_new += "tail";
  put_file(old_dir_ / "keep.txt", "unchanged\n");
  put_file(old_dir_ / "lib/data.bin", big_old);
  put_file(old_dir_ / "bin/tool", "tool v1\n");
  put_file(old_dir_ / "gone.txt", "removed\n");
  const std::string large_new_file = indexed_test::sample_text(1 << 20, 3);

  PackageDescription package;
  package.add_new("readme.txt", "hello\n")
      .add_new("share/doc/large.txt", large_new_file, 0600)
      .add_existing("keep.txt", "unchanged\n")
      .add_bsdiff("lib/data.bin", big_old, big_new, 0755)
      .add_zucchini("bin/tool", "tool v1\n", "tool v1\nv2", "append v2\n")
      .add_symlink("lib/current", "data.bin")
      .add_directory("empty", 0750)
      .add_deleted("gone.txt");

  ASSERT_TRUE(run(package, GetParam()).has_value());
  // gone.txt is absent, as a Deleted entry leaves nothing in the new tree, while the Existing
  // keep.txt is carried over with its old contents.
  EXPECT_EQ(tree_contents(new_dir_), (std::map<std::string, std::string>{
                                         {"bin", "dir"},
                                         {"bin/tool", "file tool v1\nv2"},
                                         {"empty", "dir"},
                                         {"keep.txt", "file unchanged\n"},
                                         {"lib", "dir"},
                                         {"lib/current", "link data.bin"},
                                         {"lib/data.bin", "file " + big_new},
                                         {"readme.txt", "file hello\n"},
                                         {"share", "dir"},
                                         {"share/doc", "dir"},
                                         {"share/doc/large.txt", "file " + large_new_file},
                                     }));
  using std::filesystem::perms;
  // The 0600 given to large.txt comes through as owner read and write only, and data.bin keeps the
  // 0755 of its Bsdiff entry.
  EXPECT_EQ(std::filesystem::status(new_dir_ / "share/doc/large.txt").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(new_dir_ / "lib/data.bin").permissions() & perms::all,
            static_cast<perms>(0755));

  // Two deferred items: the archive ends at 81, each item adds 9 or 10.
  const auto sent = percents();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front(), 10.0);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end(), std::less_equal<>()));
  // The numbers fit an archive that ends at fraction 0.8, 10 + 71.2 so 81, with the remaining 0.2
  // shared equally by the deferred items: 0.9 gives 90 and 1.0 gives 99.
  EXPECT_EQ(std::vector<double>(sent.end() - 3, sent.end()), (std::vector<double>{81, 90, 99}));
}

INSTANTIATE_TEST_SUITE_P(Containers, ApplyWholePackage,
                         ::testing::Values(Container::Plain, Container::Indexed),
                         [](const auto& info) {
                           return info.param == Container::Plain ? "Plain" : "Indexed";
                         });

// One New file "a" followed by count Existing entries named old0, old1 and so on, all holding
// "same"; the test puts the matching old files in place beforehand.
PackageDescription with_existing(int count) {
  PackageDescription package;
  package.add_new("a", "new file");
  for (int i = 0; i < count; ++i) package.add_existing("old" + std::to_string(i), "same");
  return package;
}

TEST_F(ApplyTest, PercentagesOfSmallPackages) {
  for (int i = 0; i < 4; ++i) put_file(old_dir_ / ("old" + std::to_string(i)), "same");
  struct Case {
    const char* name;
    int existing;
    std::uint32_t last_percent;
    std::vector<double> sent;
  };
  // Four deferred entries split the last 0.2 in quarters: 0.85, 0.9, 0.95 and 1.0 give 85, 90, 94
  // and 99 after flooring. Without deferred entries the report after 10 is 99. A reporter already
  // at 50 drops the 10, one at 9 still sends it, and one at 99 sends nothing, since no percentage
  // passes the cap.
  const Case cases[] = {
      {"without deferred entries", 0, 0, {10, 99}},
      {"four deferred entries", 4, 0, {10, 81, 85, 90, 94, 99}},
      {"reporter at 50, without deferred entries", 0, 50, {99}},
      {"reporter at 50, four deferred entries", 4, 50, {81, 85, 90, 94, 99}},
      {"reporter at 9", 0, 9, {10, 99}},
      {"reporter at 99", 4, 99, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and an emptied new tree, so each case sees only its own reports and starts
    // without the previous case's files.
    recorder_ = std::make_shared<Recorder>();
    std::filesystem::remove_all(new_dir_);
    ASSERT_TRUE(run(with_existing(c.existing), Container::Plain, c.last_percent).has_value());
    EXPECT_EQ(percents(), c.sent);
  }
}

TEST_F(ApplyTest, PercentagesFollowThePackageWhileItIsRead) {
  // Random bytes do not compress, so the file is read in many pieces.
  PackageDescription package;
  package.add_new("big", indexed_test::random_bytes(3 << 20, 5));
  for (auto container : {Container::Plain, Container::Indexed}) {
    SCOPED_TRACE(container == Container::Plain ? "plain" : "indexed");
    const std::string bytes = pack(package.tar(), container);

    recorder_ = std::make_shared<Recorder>();
    std::filesystem::remove_all(new_dir_);
    ASSERT_TRUE(run_bytes(bytes).has_value());
    const auto from_start = percents();
    // More than ten reports show the percentage rising while the archive is read, not only at its
    // end; adjacent_find finding no equal neighbours means no percentage is sent twice.
    ASSERT_GT(from_start.size(), 10u);
    EXPECT_EQ(from_start.front(), 10.0);
    EXPECT_EQ(from_start.back(), 99.0);
    EXPECT_TRUE(std::is_sorted(from_start.begin(), from_start.end(), std::less_equal<>()));
    EXPECT_EQ(std::adjacent_find(from_start.begin(), from_start.end()), from_start.end());

    // A reporter already at 50 sends the same reports, less those up to 50.
    recorder_ = std::make_shared<Recorder>();
    std::filesystem::remove_all(new_dir_);
    ASSERT_TRUE(run_bytes(bytes, 50).has_value());
    std::vector<double> above_50;
    std::copy_if(from_start.begin(), from_start.end(), std::back_inserter(above_50),
                 [](double p) { return p > 50; });
    EXPECT_EQ(percents(), above_50);
  }
}

std::string tar_of(TarWriter& writer) { return writer.finish().bytes(); }

// All three fail with missing_manifest after the single first report of 10: an empty archive, one
// whose manifest comes after a files/ member, and one naming it ./delta_manifest.json, where the
// leading . component makes the name differ.
TEST_F(ApplyTest, PackagesWithoutAManifest) {
  const std::string manifest = PackageDescription().add_new("a", "x").manifest_json();
  TarWriter empty;
  TarWriter files_first;
  files_first.file("files/a", "x").file("delta_manifest.json", manifest);
  TarWriter dotted;
  dotted.file("./delta_manifest.json", manifest).file("files/a", "x");
  for (auto* writer : {&empty, &files_first, &dotted}) {
    recorder_ = std::make_shared<Recorder>();
    auto result = run_bytes(brotli_compress(tar_of(*writer)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DeltaError::missing_manifest());
    EXPECT_EQ(percents(), std::vector<double>{10});
  }
}

// A trailing slash adds no path component, so delta_manifest.json/ still names the manifest and
// the archive applies.
TEST_F(ApplyTest, ManifestPathIsComparedByComponents) {
  TarWriter writer;
  writer.file("delta_manifest.json/", PackageDescription().add_new("a", "x").manifest_json())
      .file("files/a", "x");
  ASSERT_TRUE(run_bytes(brotli_compress(tar_of(writer))).has_value());
  EXPECT_EQ(tree_contents(new_dir_), (std::map<std::string, std::string>{{"a", "file x"}}));
}

// A manifest lacking its files field fails while parsing; the expected text is the debug form of
// the JSON error, with the column at the end of the 22-character document.
TEST_F(ApplyTest, ManifestThatDoesNotParse) {
  TarWriter writer;
  writer.file("delta_manifest.json", R"({"manifest_version":1})");
  auto result = run_bytes(brotli_compress(tar_of(writer)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug(), R"(Json(Error("missing field `files`", line: 1, column: 22)))");
}

TEST_F(ApplyTest, PackageThatCannotBeRead) {
  {
    auto result = apply(options_, old_dir_, new_dir_, root_ / "missing.br",
                        apply_test::recording_reporter(recorder_));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DeltaError::Io>());
    EXPECT_EQ(result.error().get_if<DeltaError::Io>()->error.kind(), IoErrorKind::NotFound);
    // A package that cannot be opened fails before any progress is reported.
    EXPECT_TRUE(percents().empty());
  }
  {
    // A directory opens, but its first read fails.
    auto result = apply(options_, old_dir_, new_dir_, root_.path(),
                        apply_test::recording_reporter(recorder_));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<DeltaError::Io>());
    EXPECT_EQ(result.error().get_if<DeltaError::Io>()->error.kind(), IoErrorKind::IsADirectory);
  }
}

TEST_F(ApplyTest, CorruptStreamsAreIoErrors) {
  PackageDescription package;
  package.add_new("a", indexed_test::random_bytes(100000, 4));
  std::string plain = pack(package.tar(), Container::Plain);
  // Dropping the last 20 bytes truncates the brotli stream, which surfaces as an InvalidData I/O
  // error.
  plain.resize(plain.size() - 20);
  auto indexed = indexed_test::make_container(
      {package.tar().substr(0, 4096), package.tar().substr(4096)}, 22, 5);
  // Flipping one bit of the second chunk's recorded compressed hash makes that chunk fail its
  // check.
  indexed.chunks[1].compressed_sha256[3] ^= 1;
  auto trailer = indexed_test::make_container({package.tar()}, 22, 5);
  // A single valid chunk followed by one stray byte, so the tar archive itself is whole.
  trailer.trailer = "x";

  const std::pair<std::string, IoError> cases[] = {
      {plain, IoError::custom(IoErrorKind::InvalidData, "Invalid Data")},
      {indexed.bytes(), invalid_indexed_chunk()},
      // Only the drain reads past the archive's end.
      {trailer.bytes(), invalid_indexed_chunk()},
  };
  for (const auto& [bytes, error] : cases) {
    auto result = run_bytes(bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DeltaError::io(error));
  }
}

TEST_F(ApplyTest, MemberPaths) {
  struct Case {
    const char* name;
    std::string member;
    std::optional<std::string_view> error;  // InvalidFormat text; absent: applied
    std::string key = "a";                  // the manifest's one key
  };
  // Members must start with files/ literally; the rest is the manifest key. Empty and . components
  // directly after files/ are passed over, so files//a and files/./a reach key a, but further in
  // the rest must match the key byte for byte, and files/.. gives the key ../a, which is not
  // listed.
  const Case cases[] = {
      {"leading ./", "./files/a", invalid_format::kPathMustStartWithFiles},
      {"other folder", "other/a", invalid_format::kPathMustStartWithFiles},
      {"absolute", "/files/a", invalid_format::kPathMustStartWithFiles},
      {"files alone", "files", invalid_format::kNotInManifest},
      {"not in manifest", "files/b", invalid_format::kNotInManifest},
      {"climbs out", "files/../a", invalid_format::kNotInManifest},
      {"not UTF-8", "files/\xff", invalid_format::kInvalidUtf8Path},
      {"doubled slash", "files//a", std::nullopt},
      {"dot component", "files/./a", std::nullopt},
      // Inside the rest, the key is taken as it stands.
      {"inner doubled slash, plain key", "files/d//a", invalid_format::kNotInManifest, "d/a"},
      {"inner doubled slash, same key", "files/d//a", std::nullopt, "d//a"},
      {"inner dot, plain key", "files/d/./a", invalid_format::kNotInManifest, "d/a"},
      {"inner dot, same key", "files/d/./a", std::nullopt, "d/./a"},
      {"plain member, doubled key", "files/d/a", invalid_format::kNotInManifest, "d//a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(new_dir_);
    PackageDescription package;
    package.entry(c.key, new_entry_json("x"));
    package.members().file(c.member, "x");
    auto result = run(package);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), DeltaError::invalid_format(*c.error));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      std::map<std::string, std::string> expected{{"a", "file x"}};
      // Keys other than a are d//a or d/./a, both of which land at d/a on disk, with d created as
      // a directory.
      if (c.key != "a") expected = {{"d", "dir"}, {"d/a", "file x"}};
      EXPECT_EQ(tree_contents(new_dir_), expected);
    }
  }
}

// The directory member files/ stands for the entry under the empty key, so its mode 0700 is
// applied to the new tree's root, which the test creates beforehand.
TEST_F(ApplyTest, DirectoryMemberFilesIsTheEmptyKey) {
  PackageDescription package;
  package.entry("", tests::support::link_entry_json(""));
  package.members().directory("files/", 0700);
  package.add_new("a", "x");
  std::filesystem::create_directories(new_dir_);
  auto result = run(package);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(tree_contents(new_dir_), (std::map<std::string, std::string>{{"a", "file x"}}));
  EXPECT_EQ(std::filesystem::status(new_dir_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ApplyTest, LongMemberNames) {
  // A 181-character key and a 160-character member under files/pax/ are both longer than the
  // 100-byte name field of a tar header, so each needs a long-name extension; the second is
  // written as a pax header.
  const std::string deep = std::string(120, 'd') + "/" + std::string(60, 'f');
  PackageDescription package;
  package.entry(deep, new_entry_json("gnu"));
  package.entry("pax/" + std::string(150, 'p'), new_entry_json("pax"));
  package.members()
      .file("files/" + deep, "gnu")
      .file("files/pax/" + std::string(150, 'p'), "pax", 0644, tests::support::LongName::Pax);
  ASSERT_TRUE(run(package).has_value());
  EXPECT_EQ(tests::support::read_file(new_dir_ / deep), "gnu");
  EXPECT_EQ(tests::support::read_file(new_dir_ / "pax" / std::string(150, 'p')), "pax");
}

TEST_F(ApplyTest, EntriesWhoseMemberNeverCame) {
  put_file(old_dir_ / "old", "old bytes");
  const std::string patch_entry =
      tests::support::patch_entry_json("Bsdiff", "old bytes", "new bytes", "patch");
  const std::pair<const char*, std::string> missing[] = {
      {"New", new_entry_json("x")},
      {"Bsdiff", patch_entry},
      {"Link", tests::support::link_entry_json("target")},
  };
  for (const auto& [name, json] : missing) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(new_dir_);
    PackageDescription package;
    package.add_new("present", "here").entry("old", json);
    auto result = run(package);
    ASSERT_FALSE(result.has_value());
    // Each of these entry kinds needs a member and none is given for old, so apply fails with
    // kMissingArchiveMember, yet present has been written by then.
    EXPECT_EQ(result.error(), DeltaError::invalid_format(invalid_format::kMissingArchiveMember));
    // Found once the whole archive was read.
    EXPECT_EQ(tree_contents(new_dir_),
              (std::map<std::string, std::string>{{"present", "file here"}}));
  }

  // Deleted and Existing entries never have a member.
  std::filesystem::remove_all(new_dir_);
  PackageDescription fine;
  fine.add_deleted("gone").add_existing("old", "old bytes");
  // The Existing entry carries old over from the old tree, and the Deleted one leaves nothing
  // behind.
  ASSERT_TRUE(run(fine).has_value());
  EXPECT_EQ(tree_contents(new_dir_),
            (std::map<std::string, std::string>{{"old", "file old bytes"}}));
}

TEST_F(ApplyTest, ZucchiniEntryWithoutItsPatchFailsInThePatcher) {
  put_file(old_dir_ / "tool", "v1");
  PackageDescription package;
  package.entry("tool", tests::support::patch_entry_json("Zucchini", "v1", "v1v2", "append v2\n"));
  auto result = run(package);
  ASSERT_FALSE(result.has_value());
  // Unlike the other kinds, a Zucchini entry without its member is not reported as missing; the
  // patcher fails instead and names the old file.
  EXPECT_EQ(result.error(), DeltaError::patch_failed((old_dir_ / "tool").string()));
}

TEST_F(ApplyTest, ErrorsOfTheEntriesEndApply) {
  PackageDescription package;
  package.entry("a", new_entry_json("expected"));
  package.members().file("files/a", "actual");
  package.add_new("b", "never written");
  auto result = run(package);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<DeltaError::PatchFailed>());
  // The member of a holds other bytes than its entry describes, so apply stops with PatchFailed
  // and b, which follows it in the archive, is never written.
  EXPECT_FALSE(std::filesystem::exists(new_dir_ / "b"));
}

}  // namespace
}  // namespace delta_update
