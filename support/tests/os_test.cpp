// The OS layer with system calls replaced for the calling thread: each fake
// below stands for one kind of hostile kernel answer.

#include "support/os/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/os/dir_walk.hpp"
#include "support/os/file_io.hpp"

namespace support::os {
namespace {

namespace fs = std::filesystem;

// What the fakes do and saw; each test starts it afresh.
struct FakeState {
  std::vector<int> write_errors;  // failures to give, in order, before writing
  std::size_t max_write = 0;      // bytes one write accepts; 0 for no limit
  // Bytes that fake_write accepted, joined in call order.
  std::string written;
  // Counts every call, including the ones given an error.
  int write_calls = 0;
  // Errors for fake_read to give, in order, before it reads for real.
  std::vector<int> read_errors;
  // Flags of the most recent openat call.
  int open_flags = 0;
  int open_calls = 0;
  std::string failing_unlink;  // unlinkat of this name fails with EACCES
};
// This is thread_local because the fakes are plain functions that can only reach state through
// globals, and ScopedOs installs them for one thread only.
thread_local FakeState fake;

// Moves the first queued error into errno and reports true. Once the queue is empty it returns
// false, and the fake does its real work.
bool take_error(std::vector<int>& errors) {
  if (errors.empty()) return false;
  errno = errors.front();
  errors.erase(errors.begin());
  return true;
}

ssize_t fake_write(int, const void* data, std::size_t size) {
  ++fake.write_calls;
  if (take_error(fake.write_errors)) return -1;
  // Accepts at most max_write bytes and returns that count, so the caller must write the rest
  // itself.
  if (fake.max_write != 0 && size > fake.max_write) size = fake.max_write;
  fake.written.append(static_cast<const char*>(data), size);
  return static_cast<ssize_t>(size);
}

ssize_t fake_read(int fd, void* data, std::size_t size) {
  if (take_error(fake.read_errors)) return -1;
  return real_os().read(fd, data, size);
}

int fake_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  ++fake.open_calls;
  fake.open_flags = flags;
  // Only the first call is interrupted. The second passes the flags through unchanged, so the test
  // sees what open_at added.
  if (fake.open_calls == 1) {
    errno = EINTR;
    return -1;
  }
  return real_os().openat(dir_fd, path, flags, mode);
}

int fake_unlinkat(int dir_fd, const char* path, int flags) {
  // Matches only when unlinkat is given exactly this name. Names are relative to dir_fd, so a bare
  // name matches at any depth.
  if (fake.failing_unlink == path) {
    errno = EACCES;
    return -1;
  }
  return real_os().unlinkat(dir_fd, path, flags);
}

// openat stays real here, and tests that need fake_openat copy this table and replace it.
Os with_fakes() {
  Os table = real_os();
  table.write = fake_write;
  table.read = fake_read;
  table.unlinkat = fake_unlinkat;
  return table;
}

class OsLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in a suite run on one thread, so the thread_local state is reset for each test.
    fake = FakeState{};
    std::string pattern = (fs::temp_directory_path() / "os-layer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are added back so remove_all can enter and empty every directory. ec keeps
    // any failure from throwing in teardown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  fs::path dir_;
  const Os table_ = with_fakes();
};

// Trace: the two EINTR calls return -1 and are retried. "hello world" has 11 bytes, which take
// writes of 3, 3, 3 and 2, so there are 6 calls in all.
TEST_F(OsLayer, WriteAllRetriesInterruptedWritesAndContinuesShortOnes) {
  ScopedOs scoped(table_);
  fake.write_errors = {EINTR, EINTR};
  fake.max_write = 3;
  // 7 never reaches a real descriptor, because fake_write ignores it.
  ASSERT_TRUE(write_all(7, std::string_view("hello world")));
  EXPECT_EQ(fake.written, "hello world");
  EXPECT_EQ(fake.write_calls, 2 + 4);
}

TEST_F(OsLayer, WriteAllReportsStorageFullWithItsKindAndText) {
  ScopedOs scoped(table_);
  fake.max_write = 4;
  fake.written.clear();
  ASSERT_TRUE(write_all(7, std::string_view("abcd")));
  // The error is given before anything is written, so none of "efgh" is kept, as the last check
  // confirms.
  fake.write_errors = {ENOSPC};
  auto written = write_all(7, std::string_view("efgh"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(written.error().raw_os_error(), ENOSPC);
  EXPECT_EQ(written.error().display(), "No space left on device (os error 28)");
  EXPECT_EQ(fake.written, "abcd");
}

// A write that returns 0 makes no progress, and write_all reports WriteZero instead of retrying
// it.
TEST_F(OsLayer, WriteThatAcceptsNothingIsWriteZero) {
  ScopedOs scoped(table_);
  fake.max_write = 0;
  Os table = table_;
  table.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  // This scope is nested inside the first one, and the inner table applies until it ends.
  ScopedOs zero(table);
  auto written = write_all(7, std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(written.error().display(), "failed to write whole buffer");
}

TEST_F(OsLayer, ReadsRetryInterruptedCallsAndReportOtherErrors) {
  write_file(dir_ / "data", "contents");
  auto fd = open_at(AT_FDCWD, (dir_ / "data").c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  ScopedOs scoped(table_);
  // Three interrupted reads are retried, then real reads return the whole file.
  fake.read_errors = {EINTR, EINTR, EINTR};
  std::string out;
  ASSERT_TRUE(read_up_to(fd->get(), out, 1024));
  EXPECT_EQ(out, "contents");

  fake.read_errors = {EIO};
  char byte;
  // EIO is not retried and reaches the caller with its errno.
  auto n = read_some(fd->get(), &byte, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().raw_os_error(), EIO);
}

TEST_F(OsLayer, OpenRetriesInterruptedOpenAndAddsCloseOnExec) {
  write_file(dir_ / "data", "x");
  Os table = table_;
  table.openat = fake_openat;
  ScopedOs scoped(table);
  auto fd = open_at(AT_FDCWD, (dir_ / "data").c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  // Two calls: EINTR, then success. The caller passed only O_RDONLY, so O_CLOEXEC was added by
  // open_at.
  EXPECT_EQ(fake.open_calls, 2);
  EXPECT_NE(fake.open_flags & O_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(OsLayer, OverrideHoldsForItsThreadOnlyAndEndsWithItsScope) {
  {
    ScopedOs scoped(table_);
    EXPECT_EQ(os().write, &fake_write);
    const Os* seen = nullptr;
    // Another thread still sees the real table while this scope is active.
    std::thread([&] { seen = &os(); }).join();
    EXPECT_EQ(seen, &real_os());
  }
  EXPECT_EQ(&os(), &real_os());
}

TEST_F(OsLayer, ClosedCheckedCountsInterruptedCloseAsClosed) {
  Os table = table_;
  // This close releases the descriptor but reports EINTR. close_checked must count it as closed:
  // on Linux the descriptor is gone even then, so a retry could close a descriptor that another
  // open has reused.
  table.close = [](int fd) {
    real_os().close(fd);
    errno = EINTR;
    return -1;
  };
  ScopedOs scoped(table);
  auto fd = open_at(AT_FDCWD, "/dev/null", O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(close_checked(std::move(*fd)));
}

struct Collected final : TreeVisitor {
  // Names for which wanted returns false are left out of the walk.
  bool wanted(std::string_view name) override { return name != "skipped"; }
  void entry(int, const char*, const std::string& rel) override { entries.insert(rel); }
  std::set<std::string> entries;
};

TEST_F(OsLayer, WalkNeverFollowsALink) {
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "secret", "s");
  fs::create_directories(dir_ / "tree" / "sub" / "skipped");
  write_file(dir_ / "tree" / "sub" / "file", "f");
  write_file(dir_ / "tree" / "sub" / "skipped" / "hidden", "h");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "sub" / "deeper");

  auto root = open_at(AT_FDCWD, (dir_ / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  Collected seen;
  walk_tree(std::move(*root), seen);
  // Links are reported as entries but never entered, so outside/secret never appears. The
  // directory "skipped" and its file are left out by wanted.
  EXPECT_EQ(seen.entries, (std::set<std::string>{"link", "sub/deeper", "sub/file"}));
}

TEST_F(OsLayer, OpeningADirectoryBelowRefusesALink) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto parent = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  EXPECT_TRUE(open_dir_below(parent->get(), "real"));
  auto link = open_dir_below(parent->get(), "link");
  ASSERT_FALSE(link);
  const int error = link.error().raw_os_error().value_or(0);
  // Either errno is accepted for a link where a directory is expected.
  EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
}

TEST_F(OsLayer, TreeRemovalRemovesLinksNotTheirTargets) {
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "keep", "k");
  fs::create_directories(dir_ / "tree" / "a" / "b");
  write_file(dir_ / "tree" / "a" / "b" / "file", "f");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "a" / "link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "top-link");

  auto parent = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(remove_entry_tree(parent->get(), "tree"));
  // symlink_status checks the entry itself, so a link whose target still exists is not counted as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  ASSERT_TRUE(remove_entry_tree(parent->get(), "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "top-link")));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
  // Removing a name that does not exist counts as success.
  EXPECT_TRUE(remove_entry_tree(parent->get(), "missing"));
}

TEST_F(OsLayer, TreeRemovalReportsAFailedUnlinkAndKeepsTheRest) {
  fs::create_directories(dir_ / "tree" / "sub");
  write_file(dir_ / "tree" / "sub" / "stuck", "s");
  auto parent = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  ScopedOs scoped(table_);
  fake.failing_unlink = "stuck";
  auto removed = remove_entry_tree(parent->get(), "tree");
  ASSERT_FALSE(removed);
  // The failed unlink is reported with its kind and text, and the file stays in place.
  EXPECT_EQ(removed.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(removed.error().display(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(dir_ / "tree" / "sub" / "stuck"));
}

// A chain of `depth` directories "d" below `top`, made one level at a time
// with two descriptors open; the deepest one holds the file "bottom".
void make_chain(const fs::path& top, int depth) {
  fs::create_directories(top);
  auto fd = open_at(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  for (int level = 0; level < depth; ++level) {
    // Each level is created and opened relative to the one before it. Assigning to *fd closes the
    // previous level, so at most two descriptors are open at a time.
    ASSERT_EQ(::mkdirat(fd->get(), "d", 0755), 0);
    auto child = open_at(fd->get(), "d", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(child);
    *fd = std::move(*child);
  }
  auto bottom = open_at(fd->get(), "bottom", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(bottom);
}

// Lowers the limit of open descriptors for its scope.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Example: if the highest open descriptor is 5 and spare is 8, the limit becomes 14, so only
    // descriptors 6 to 13 can be opened.
    lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1) + spare;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  static int highest_open() {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
  }
  rlimit saved_{};
};

// A chain 500 deep with only 8 spare descriptors: the walk and the removal must not hold one
// descriptor per level.
TEST_F(OsLayer, WalkAndRemovalKeepAFewDescriptorsAtAnyDepth) {
  constexpr int kDepth = 500;
  make_chain(dir_ / "tree", kDepth);
  // A failed ASSERT inside make_chain returns only from make_chain, so the test checks for it here
  // and stops.
  if (HasFatalFailure()) return;
  std::string bottom;
  // For example, with depth 2 the path would be "d/d/bottom".
  for (int level = 0; level < kDepth; ++level) bottom += "d/";
  bottom += "bottom";

  FewDescriptors few(8);
  auto root = open_at(AT_FDCWD, (dir_ / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  Collected seen;
  walk_tree(std::move(*root), seen);
  EXPECT_EQ(seen.entries, std::set<std::string>{bottom});

  auto parent = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  auto removed = remove_entry_tree(parent->get(), "tree");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
}

// Moves tree/a/b out to elsewhere/b when the removal first climbs back up.
thread_local fs::path moved_from;
thread_local fs::path moved_to;
// On the first openat of "..", which is removal climbing back up, the directory is renamed away
// once. Clearing moved_from leaves later climbs untouched.
int moving_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  if (std::string_view(path) == ".." && !moved_from.empty()) {
    fs::rename(moved_from, moved_to);
    moved_from.clear();
  }
  return real_os().openat(dir_fd, path, flags, mode);
}

TEST_F(OsLayer, RemovalStopsWhenADirectoryIsMovedOutFromUnderIt) {
  fs::create_directories(dir_ / "tree" / "a" / "b" / "c");
  write_file(dir_ / "tree" / "a" / "b" / "c" / "file", "f");
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere" / "keep", "k");
  moved_from = dir_ / "tree" / "a" / "b";
  moved_to = dir_ / "elsewhere" / "b";

  Os table = real_os();
  table.openat = moving_openat;
  ScopedOs scoped(table);
  auto parent = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  auto removed = remove_entry_tree(parent->get(), "tree");
  ASSERT_FALSE(removed);
  // Removal must notice that the ".." it reached is not the directory it came from, and stop. The
  // moved directory and elsewhere/keep survive, so removal did not follow into the wrong parent.
  EXPECT_EQ(removed.error().display(), "a directory was moved while its tree was walked");
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere" / "b"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep"));
}

}  // namespace
}  // namespace support::os
