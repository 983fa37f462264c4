// One tree holding every kind of file verification tells apart, checked
// against a manifest that describes them all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include "delta_update/src/lib/manifest.hpp"
#include "delta_update/src/verify/verify.hpp"
#include "support/io_error.hpp"
#include "support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

namespace fs = std::filesystem;
using support::IoError;
using tests::support::TempDir;

// The manifest hash of a body, built from support::sha256_hex of that body.
FileHash hash_of(std::string_view body) { return FileHash::sha256(support::sha256_hex(body)); }

ManifestEntry new_entry(std::string_view body) { return {ManifestEntry::New{hash_of(body)}}; }
ManifestEntry existing_entry(std::string_view body) {
  return {ManifestEntry::Existing{hash_of(body)}};
}
// Only `hash` counts; the other fields are deliberately wrong.
ManifestPatch patch_to(std::string_view body) {
  return ManifestPatch{FileHash::sha256("not the source"), FileHash::sha256("not the patch"),
                       hash_of(body), 1};
}
ManifestEntry link_entry(std::string target) { return {ManifestEntry::Link{std::move(target)}}; }
ManifestEntry deleted() { return {ManifestEntry::Deleted{}}; }

// Creates the parent directories first, so tests can write at any depth.
void put(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  tests::support::write_file(path, body);
}

FileStatus ok() { return {FileStatus::Ok{}}; }
FileStatus missing() { return {FileStatus::Missing{}}; }
FileStatus mismatch(std::string actual) { return {FileStatus::Mismatch{std::move(actual)}}; }
FileStatus io(IoError error) { return {FileStatus::Io{std::move(error)}}; }

// Only a to f are changed, which is enough to upper-case hex digits.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The manifest and the expected statuses are built side by side, and the size check below then
// shows that nothing beyond `expected` was reported.
TEST(VerifyTree, ReportsEveryKindOfFile) {
  TempDir dir;
  const fs::path root = dir / "tree";
  Manifest manifest;
  std::unordered_map<std::string, FileStatus> expected;
  // emplace ignores a repeated path, so each described path must be unique.
  auto describe = [&](std::string path, ManifestEntry entry, FileStatus status) {
    manifest.files.emplace(path, std::move(entry));
    expected.emplace(std::move(path), std::move(status));
  };

  // Content that matches, by each entry kind, and a file of several reads.
  put(root / "ok.txt", "hello");
  describe("ok.txt", new_entry("hello"), ok());
  put(root / "sub/existing.bin", "kept");
  describe("sub/existing.bin", existing_entry("kept"), ok());
  put(root / "sub/deep/zucchini.so", "patched");
  describe("sub/deep/zucchini.so", {ManifestEntry::Zucchini{patch_to("patched")}}, ok());
  const std::string big(100 * 1024 + 7, 'x');
  put(root / "big.dat", big);
  describe("big.dat", {ManifestEntry::Bsdiff{patch_to(big)}}, ok());

  // Deleted: present is a leftover, absent is not listed.
  put(root / "gone.txt", "still here");
  describe("gone.txt", deleted(), {FileStatus::Leftover{}});
  // Not added to `expected`: a deleted entry that is absent gets no report entry, and the size
  // check would catch one.
  manifest.files.emplace("really-gone.txt", deleted());

  // Wrong or absent content.
  describe("sub/missing.txt", new_entry("never written"), missing());
  put(root / "changed.txt", "hellp");
  // The mismatch carries the hex digest of what was actually read.
  describe("changed.txt", new_entry("hello"), mismatch(support::sha256_hex("hellp")));
  put(root / "upper.txt", "hello");
  // The manifest holds the right digest in upper case, and it is still a mismatch, so hash text is
  // compared exactly.
  describe("upper.txt", {ManifestEntry::New{FileHash::sha256(upper(support::sha256_hex("hello")))}},
           mismatch(support::sha256_hex("hello")));

  // Links: the target text is compared, dangling or not.
  fs::create_symlink("lib/libx.so.1", root / "libx.so");
  describe("libx.so", link_entry("lib/libx.so.1"), ok());
  fs::create_symlink("b", root / "link-wrong");
  // The mismatch carries the link's actual target text.
  describe("link-wrong", link_entry("a"), mismatch("b"));
  put(root / "link-is-file", "plain");
  // A regular file described as a link gives EINVAL, the error readlink gives for something that
  // is not a link.
  describe("link-is-file", link_entry("plain"), io(IoError::from_os(EINVAL)));
  fs::create_symlink("t\xff", root / "link-not-utf8");
  // The invalid byte of the target appears in the message as the UTF-8 replacement character.
  describe("link-not-utf8", link_entry("t"),
           io(IoError::custom(support::IoErrorKind::Other,
                              "failed to convert link to string: t\xEF\xBF\xBD")));

  // A link described with a hash counts by its target's content.
  fs::create_symlink("ok.txt", root / "via-link");
  describe("via-link", new_entry("hello"), ok());

  // Directories are never examined, nor entered through a link.
  fs::create_directories(root / "dir-described");
  // A directory described with a hash is reported missing, not as an error.
  describe("dir-described", new_entry(""), missing());
  fs::create_symlink("sub", root / "linked-sub");
  // A link to a directory is reported with EISDIR.
  describe("linked-sub", new_entry(""), io(IoError::from_os(EISDIR)));
  // The path is not resolved through the linked directory, so the file counts as missing even
  // though sub/existing.bin exists.
  describe("linked-sub/existing.bin", existing_entry("kept"), missing());

  // A name that is not UTF-8 is skipped by the walk.
  put(root / "bad\xff", "bytes");
  // The file exists but is reported missing.
  describe("bad\xff", new_entry("bytes"), missing());

  // Something that is not a file is refused rather than read.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  describe("fifo", new_entry(""),
           io(IoError::custom(support::IoErrorKind::InvalidInput, "not a regular file")));

  // Not described: not reported.
  put(root / "extra.txt", "extra");
  put(root / "sub/extra/file", "extra");

  const VerifyReport report = verify(root, manifest);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(report.files.size(), expected.size());
  for (const auto& [path, status] : expected) {
    const auto found = report.files.find(path);
    ASSERT_NE(found, report.files.end()) << path;
    EXPECT_EQ(found->second, status) << path;
  }
}

// Files that are present but undescribed, and deleted entries that are absent, are left out, so
// the report holds exactly three entries.
TEST(VerifyTree, MatchingTreeDoesNotFail) {
  TempDir dir;
  const fs::path root = dir / "tree";
  put(root / "bin/app", "app");
  put(root / "share/data", "data");
  put(root / "leftover-free", "x");
  fs::create_symlink("bin/app", root / "app");
  put(root / "unlisted", "not described");
  Manifest manifest;
  manifest.files.emplace("bin/app", new_entry("app"));
  manifest.files.emplace("share/data", existing_entry("data"));
  manifest.files.emplace("app", link_entry("bin/app"));
  manifest.files.emplace("old/removed", deleted());

  const VerifyReport report = verify(root, manifest);
  EXPECT_FALSE(report.failed);
  const std::unordered_map<std::string, FileStatus> expected{
      {"bin/app", ok()}, {"share/data", ok()}, {"app", ok()}};
  EXPECT_EQ(report.files, expected);
}

// A described file reached through a link is hashed only while the link
// stays inside the tree; nothing outside is read.
TEST(VerifyTree, ALinkOutOfTheTreeIsNotHashed) {
  TempDir dir;
  const fs::path root = dir / "tree";
  put(dir / "outside" / "secret", "secret");
  put(root / "real", "secret");
  fs::create_directories(root);
  fs::create_symlink(dir / "outside" / "secret", root / "absolute");
  fs::create_symlink("../outside/secret", root / "climbing");
  fs::create_symlink(root / "real", root / "absolute-inside");
  fs::create_symlink("real", root / "inside");
  Manifest manifest;
  // All four are described by the same content hash, so only where each link points decides the
  // outcome.
  for (const char* key : {"absolute", "climbing", "absolute-inside", "inside"}) {
    manifest.files.emplace(key, new_entry("secret"));
  }

  const VerifyReport report = verify(root, manifest);
  EXPECT_TRUE(report.failed);
  const std::unordered_map<std::string, FileStatus> expected{
      {"absolute", io(IoError::from_os(EXDEV))},
      {"climbing", io(IoError::from_os(EXDEV))},
      {"absolute-inside", io(IoError::from_os(EXDEV))},
      {"inside", ok()}};
  // An absolute target gives EXDEV even when it names a file inside the tree; only the relative
  // in-tree link is hashed.
  EXPECT_EQ(report.files, expected);
}

TEST(VerifyTree, LeftoverAloneDoesNotFail) {
  TempDir dir;
  put(dir / "stale", "x");
  Manifest manifest;
  manifest.files.emplace("stale", deleted());
  const VerifyReport report = verify(dir.path(), manifest);
  // A leftover is reported but does not set `failed`.
  EXPECT_FALSE(report.failed);
  EXPECT_EQ(report.files.at("stale"), FileStatus{FileStatus::Leftover{}});
}

TEST(VerifyTree, EmptyManifestGivesEmptyReport) {
  TempDir dir;
  put(dir / "a/b", "x");
  const VerifyReport report = verify(dir.path(), Manifest{});
  EXPECT_FALSE(report.failed);
  EXPECT_TRUE(report.files.empty());
}

TEST(VerifyTree, AbsentRootReportsEveryDescribedFileMissing) {
  TempDir dir;
  Manifest manifest;
  manifest.files.emplace("a", new_entry("a"));
  manifest.files.emplace("l", link_entry("a"));
  manifest.files.emplace("d", deleted());
  const VerifyReport report = verify(dir / "no-such-tree", manifest);
  EXPECT_TRUE(report.failed);
  // The deleted entry gets no report entry, and every other entry is missing.
  const std::unordered_map<std::string, FileStatus> expected{{"a", missing()}, {"l", missing()}};
  EXPECT_EQ(report.files, expected);
}

// The super-user reads any directory, so under it the check runs in a child
// that has given up its privileges.
TEST(VerifyTree, FileInUnreadableDirectoryIsMissing) {
  // The threadsafe style re-runs the test binary for the death-test child instead of forking the
  // current process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  put(dir / "locked/file", "x");
  put(dir / "open/file", "y");
  // The top directory is made enterable by everyone, so only the mode-0 `locked` directory blocks
  // access.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  Manifest manifest;
  manifest.files.emplace("locked/file", new_entry("x"));
  manifest.files.emplace("open/file", new_entry("y"));
  auto check = [&] {
    const VerifyReport report = verify(dir.path(), manifest);
    return report.failed && report.files.size() == 2 &&
           report.files.at("locked/file") == missing() && report.files.at("open/file") == ok();
  };

  if (::geteuid() == 0) {
    constexpr unsigned kNobody = 65534;
    EXPECT_EXIT(
        {
          // The child hands the tree over, so that it can remove it itself.
          for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
            // lchown changes links themselves. Exit code 2 marks a setup failure, apart from 1 for
            // a failed check.
            if (::lchown(item.path().c_str(), kNobody, kNobody) != 0) ::_exit(2);
          }
          if (::chown(dir.path().c_str(), kNobody, kNobody) != 0) ::_exit(2);
          if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
          const bool good = check();
          ::chmod((dir / "locked").c_str(), 0700);
          std::error_code ignored;
          fs::remove_all(dir.path(), ignored);
          ::_exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    // If the mode-0 directory still opens, this user bypasses permissions and the check would
    // prove nothing, so the mode is restored and the test skipped.
    const int probe = ::open((dir / "locked").c_str(), O_RDONLY | O_DIRECTORY);
    if (probe >= 0) {
      ::close(probe);
      ::chmod((dir / "locked").c_str(), 0700);
      GTEST_SKIP() << "this user reads any directory";
    }
    EXPECT_TRUE(check());
  }
  ::chmod((dir / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace delta_update
