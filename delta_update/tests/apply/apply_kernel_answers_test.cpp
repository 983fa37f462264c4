// Package application when the kernel answers one call otherwise than it
// usually does, through the OS layer's table on the applying thread.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "delta_update/src/apply/apply.hpp"
#include "delta_update/tests/apply/apply_test_support.hpp"
#include "support/os/os.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace delta_update {
namespace {

using apply_test::put_file;
using support::IoError;
using support::IoErrorKind;
using support::os::real_os;
using support::os::ScopedOs;
using tests::support::PackageDescription;
using tests::support::tree_contents;

// What the fakes give and saw; each case starts it afresh.
struct Answers {
  std::string failing_mkdir;  // mkdirat of this name fails with EIO
  int copy_range_error = 0;   // copy_file_range fails with this errno
  // The call counts show which copy route ran.
  int copy_range_calls = 0;
  int sendfile_calls = 0;
  int openat2_calls = 0;  // each failing with ENOSYS
};
// thread_local, because the fakes are installed in the OS table of the applying thread. Each case
// resets the answers through start_case.
thread_local Answers answers;

int failing_mkdirat(int dir_fd, const char* path, mode_t mode) {
  // The name is compared exactly as passed. A mkdirat of "share" relative to its parent descriptor
  // matches, while a full path would not.
  if (answers.failing_mkdir == path) {
    errno = EIO;
    return -1;
  }
  // Any other name goes to the real call, so the rest of the tree is still built.
  return real_os().mkdirat(dir_fd, path, mode);
}

ssize_t failing_copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset,
                                std::size_t size, unsigned flags) {
  ++answers.copy_range_calls;
  if (answers.copy_range_error != 0) {
    errno = answers.copy_range_error;
    return -1;
  }
  return real_os().copy_file_range(in, in_offset, out, out_offset, size, flags);
}

ssize_t counted_sendfile(int out, int in, off_t* offset, std::size_t size) {
  ++answers.sendfile_calls;
  return real_os().sendfile(out, in, offset, size);
}

// ENOSYS reports openat2 as unavailable, which pushes apply onto its component-by-component walk.
int missing_openat2(int, const char*, open_how*, std::size_t) {
  ++answers.openat2_calls;
  errno = ENOSYS;
  return -1;
}

class ApplyKernelAnswers : public ::testing::Test {
 protected:
  support::Result<void, DeltaError> run(const PackageDescription& package) {
    const auto path = apply_test::write_package(root_.path(), package.plain_package());
    return apply(ApplyOptions{FAKE_ZUCCHINI}, old_dir_, new_dir_, path,
                 apply_test::recording_reporter(std::make_shared<apply_test::Recorder>()));
  }

  // Resetting the answers and removing the new tree lets every case start without state left from
  // the one before.
  void start_case() {
    answers = Answers{};
    std::filesystem::remove_all(new_dir_);
  }

  tests::support::TempDir root_;
  std::filesystem::path old_dir_ = root_ / "old";
  std::filesystem::path new_dir_ = root_ / "new";
};

TEST_F(ApplyKernelAnswers, FailedMkdiratStopsExtractionWithItsError) {
  support::os::Os table = real_os();
  table.mkdirat = failing_mkdirat;
  // The table is in force until scoped leaves the test body.
  ScopedOs scoped(table);
  // A failed directory member is reported with the full path of the directory in its message.
  const std::string share = (new_dir_ / "share").string();
  struct Case {
    const char* name;
    PackageDescription package;
    DeltaError error;
  };
  // The same failure gives a message naming the directory for a directory member, but a bare EIO
  // when it happens while making the parent of a new file.
  Case cases[] = {
      {"a directory member", PackageDescription().add_new("first", "1").add_directory("share"),
       DeltaError::io(
           IoError::custom(IoErrorKind::Uncategorized,
                           "Input/output error (os error 5) when creating dir " + share))},
      {"the parent of a new file",
       PackageDescription().add_new("first", "1").add_new("share/doc", "2"),
       DeltaError::io(IoError::from_os(EIO))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    // Set after start_case, because start_case clears the answers.
    answers.failing_mkdir = "share";
    auto result = run(c.package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The member before it is in place, nothing of the failed one.
    EXPECT_EQ(tree_contents(new_dir_), (std::map<std::string, std::string>{{"first", "file 1"}}));
  }
}

// copy_file_range leaves the copy to sendfile where it cannot copy between
// these files; a full disk is a failure of the copy, not a reason to try
// another way.
TEST_F(ApplyKernelAnswers, CopyFileRangeFailureInTheDeferredPass) {
  support::os::Os table = real_os();
  table.copy_file_range = failing_copy_file_range;
  table.sendfile = counted_sendfile;
  ScopedOs scoped(table);
  const std::string body = "kept from the old tree\n";
  put_file(old_dir_ / "lib/kept", body);
  PackageDescription package;
  package.add_new("first", "1").add_existing("lib/kept", body);

  start_case();
  // ENOSPC must end the copy after one copy_file_range call, with no sendfile attempt.
  answers.copy_range_error = ENOSPC;
  auto full = run(package);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), DeltaError::io(IoError::from_os(ENOSPC)));
  const auto* io = full.error().get_if<DeltaError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), IoErrorKind::StorageFull);
  // ENOSPC is os error 28, and its display carries the system text.
  EXPECT_EQ(io->error.display(), "No space left on device (os error 28)");
  EXPECT_EQ(answers.copy_range_calls, 1);
  EXPECT_EQ(answers.sendfile_calls, 0);
  // Created for the copy, and not a byte written into it by another way.
  EXPECT_EQ(tree_contents(new_dir_), (std::map<std::string, std::string>{
                                         {"first", "file 1"},
                                         {"lib", "dir"},
                                         {"lib/kept", "file "},
                                     }));

  start_case();
  // EXDEV counts as "cannot copy between these files", so sendfile finishes the copy and the
  // content arrives intact.
  answers.copy_range_error = EXDEV;
  ASSERT_TRUE(run(package).has_value());
  EXPECT_EQ(answers.copy_range_calls, 1);
  EXPECT_GE(answers.sendfile_calls, 1);
  EXPECT_EQ(tests::support::read_file(new_dir_ / "lib/kept"), body);
}

// Without openat2 every path is walked one component at a time, and a link
// is never followed, not even one that stays inside the old tree.
TEST_F(ApplyKernelAnswers, WithoutOpenat2TheWalkBuildsTheTreeAndFollowsNoLink) {
  support::os::Os table = real_os();
  table.openat2 = missing_openat2;
  ScopedOs scoped(table);
  put_file(old_dir_ / "lib/v1/data", "data v1");
  put_file(old_dir_ / "bin/tool", "tool");
  // lib/current is a directory link that stays inside the old tree.
  std::filesystem::create_directory_symlink("v1", old_dir_ / "lib/current");
  put_file(root_ / "outside/victim", "precious");
  // The full path of the package's own link appears in the expected error message.
  const std::string link = (new_dir_ / "escape").string();
  struct Case {
    const char* name;
    PackageDescription package;
    std::optional<DeltaError> error;
    std::map<std::string, std::string> tree;
  };
  // The three cases are a plain tree, an old file reached through the in-tree link, and a new file
  // below a link that the package itself made. The link case fails with ELOOP, but lib/current has
  // already been created as a real directory in the new tree.
  Case cases[] = {
      {"a tree of new and existing files",
       PackageDescription()
           .add_new("share/doc/readme", "hello")
           .add_existing("bin/tool", "tool")
           .add_existing("lib/v1/data", "data v1"),
       std::nullopt,
       {{"bin", "dir"},
        {"bin/tool", "file tool"},
        {"lib", "dir"},
        {"lib/v1", "dir"},
        {"lib/v1/data", "file data v1"},
        {"share", "dir"},
        {"share/doc", "dir"},
        {"share/doc/readme", "file hello"}}},
      {"an old file reached through a link inside the old tree",
       PackageDescription().add_new("first", "1").add_existing("lib/current/data", "data v1"),
       DeltaError::io(IoError::from_os(ELOOP)),
       {{"first", "file 1"}, {"lib", "dir"}, {"lib/current", "dir"}}},
      {"a new file below a link the package made",
       PackageDescription().add_symlink("escape", "../outside").add_new("escape/victim", "x"),
       DeltaError::io(
           IoError::custom(IoErrorKind::FilesystemLoop,
                           "refusing to follow the symbolic link " + link + " inside the tree")),
       {{"escape", "link ../outside"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    auto result = run(c.package);
    // At least one openat2 attempt shows that the fallback walk, not openat2, did the work.
    EXPECT_GT(answers.openat2_calls, 0);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    }
    EXPECT_EQ(tree_contents(new_dir_), c.tree);
    // Whatever the outcome, the file outside the trees keeps its bytes.
    EXPECT_EQ(tests::support::read_file(root_ / "outside/victim"), "precious");
  }
}

}  // namespace
}  // namespace delta_update
