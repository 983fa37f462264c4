/*
 * Checks the hashing and copying helpers of the apply step against real files and in-memory
 * readers. copy_with_sha256 writes a reader's bytes to a descriptor while hashing them, inline
 * below 1 MiB and with a hash thread from 1 MiB on. detail::hash_worker, driven directly here,
 * takes filled buffers on one BoundedChannel, hashes their counted bytes and hands the buffers
 * back on another. ChoppyReader samples the thread count on each read to show which form ran,
 * while FailingReader and a read-only descriptor supply errors for both forms.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delta_update/src/apply/bounded_channel.hpp"
#include "delta_update/src/apply/fd_io.hpp"
#include "delta_update/src/apply/file_hash.hpp"
#include "delta_update/src/apply/tree_path.hpp"
#include "support/sha256.hpp"
#include "tests/support/planted_fifo.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

namespace fs = std::filesystem;
using support::IoError;
using support::IoErrorKind;

// Byte i is (i * 7 + i / 251) & 0xff. The i / 251 term shifts the sequence every 251 bytes, so
// byte 251 is 1758 & 0xff = 222 rather than 1757 & 0xff = 221, which keeps misplaced or repeated
// pieces from matching.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Counts this process's threads as the entries of /proc/self/task, skipping . and ..; without
// /proc it gives 0.
std::size_t thread_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Hands out the bytes in uneven pieces, with interrupted reads between them,
// and notes how many threads the process had during the copy.
class ChoppyReader final : public support::ByteReader {
 public:
  explicit ChoppyReader(std::string bytes) : bytes_(std::move(bytes)) {}
  support::Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    max_threads = std::max(max_threads, thread_count());
    // Counting calls from 0, calls 1, 4, 7 and so on fail as Interrupted, so the copy must retry.
    // The others hand out at most 100000 bytes, and 0 once all are given. The thread sample above
    // is taken on every call, interrupted ones included.
    if (calls_++ % 3 == 1) return support::fail(IoError::bare(IoErrorKind::Interrupted));
    const std::size_t n = std::min({size, bytes_.size() - pos_, std::size_t{100000}});
    std::copy_n(bytes_.data() + pos_, n, data);
    pos_ += n;
    return n;
  }
  std::size_t max_threads = 0;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

class FailingReader final : public support::ByteReader {
 public:
  explicit FailingReader(std::size_t good_reads) : good_reads_(good_reads) {}
  support::Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // The first good_reads calls fill the whole buffer with 'x'; every later call fails with the
    // same InvalidData error.
    if (good_reads_ == 0) return support::fail(IoError::custom(IoErrorKind::InvalidData, "broken"));
    --good_reads_;
    std::fill_n(data, size, 'x');
    return size;
  }

 private:
  std::size_t good_reads_;
};

UniqueFd create(const fs::path& path, int flags = O_WRONLY) {
  // A failed open is recorded as a test failure and yields an empty descriptor, so the test goes
  // on to fail at its own checks.
  auto fd = open_at(AT_FDCWD, path.c_str(), flags | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(fd.has_value());
  return fd ? std::move(*fd) : UniqueFd();
}

TEST(MakeAbsolute, KeepsAbsoluteAndJoinsRelativeToTheCurrentDirectory) {
  EXPECT_EQ(make_absolute("/x/y").value(), fs::path("/x/y"));
  EXPECT_EQ(make_absolute("a/b").value(), fs::current_path() / "a/b");
  EXPECT_EQ(make_absolute("").value(), fs::current_path() / "");
}

TEST(CompareHash, ExactTextsOnly) {
  const std::string digest = support::sha256_hex("x");
  EXPECT_TRUE(compare_hash(FileHash::sha256(digest), "/t/a", digest).has_value());

  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The comparison is on the exact text, so the upper-case form of the same digest is a mismatch.
  // Its message names the expected text, the quoted path and the actual digest.
  const auto r = compare_hash(FileHash::sha256(upper), "/t/a", digest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DeltaError::patch_failed("expected hash '" + upper +
                                                "' for '\"/t/a\"', actually '" + digest + "'"));
}

TEST(CompareHash, PathInItsQuotedDiagnosticForm) {
  // The quote, backslash, newline and 0xff byte appear escaped in the quoted path, and display()
  // escapes that text once more inside PatchFailed(...).
  const auto r = compare_hash(FileHash::sha256("e"), "/t/a\"b\\c\n\xff", "d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            R"(PatchFailed("expected hash 'e' for '\"/t/a\\\"b\\\\c\\n\\xFF\"', actually 'd'"))");
}

TEST(CheckFileHash, HashesTheFileOnDisk) {
  tests::support::TempDir dir;
  const std::string body = pattern(100000);
  tests::support::write_file(dir / "f", body);
  EXPECT_TRUE(check_file_hash(FileHash::sha256(support::sha256_hex(body)), dir / "f").has_value());

  const auto wrong = check_file_hash(FileHash::sha256("00"), dir / "f");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().get_if<DeltaError::PatchFailed>()->text,
            "expected hash '00' for '\"" + (dir / "f").string() + "\"', actually '" +
                support::sha256_hex(body) + "'");
}

TEST(CheckFileHash, MissingFileAndDirectoryAreIoErrors) {
  tests::support::TempDir dir;
  const auto missing = check_file_hash(FileHash::sha256("00"), dir / "none");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is<DeltaError::Io>());
  EXPECT_EQ(missing.error().get_if<DeltaError::Io>()->error.kind(), IoErrorKind::NotFound);

  const auto directory = check_file_hash(FileHash::sha256("00"), dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().get_if<DeltaError::Io>()->error.kind(), IoErrorKind::IsADirectory);
}

TEST(CheckFileHash, RefusesAFifoOrADeviceUnread) {
  tests::support::TempDir dir;
  tests::support::PlantedFifo fifo(dir / "pipe");
  for (const fs::path& path : {fifo.path(), fs::path("/dev/null")}) {
    SCOPED_TRACE(path);
    // The expected hash is that of empty content, which /dev/null would yield if read, so the
    // error must come from the file type check.
    const auto r = check_file_hash(FileHash::sha256(support::sha256_hex("")), path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              DeltaError::io(IoError::custom(IoErrorKind::InvalidInput, "not a regular file")));
  }
  EXPECT_FALSE(fifo.released_a_reader());
}

// `threaded` says whether a copy of `size` bytes must run the hash thread.
struct CopyCase {
  std::size_t size;
  bool threaded;
};

class CopyWithSha256 : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyWithSha256, CopiesAndHashesExactlyTheBytesWritten) {
  tests::support::TempDir dir;
  const std::string body = pattern(GetParam().size);
  ChoppyReader reader(body);
  const std::size_t before = thread_count();
  UniqueFd fd = create(dir / "out");
  const auto copied = copy_with_sha256(reader, fd.get(), body.size());
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  EXPECT_EQ(copied->count, body.size());
  EXPECT_EQ(copied->sha256, support::sha256_hex(body));
  EXPECT_EQ(tests::support::read_file(dir / "out"), body);
  // Only a copy of 1 MiB and more runs the hash thread, which has ended on
  // return.
  EXPECT_EQ(reader.max_threads, before + (GetParam().threaded ? 1 : 0));
  EXPECT_EQ(thread_count(), before);
}

// Sizes sit around 8192 and on both sides of 1048576, where the hash thread starts; the last is 5
// × 262144 + 5 = 1310725 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyWithSha256,
                         ::testing::Values(CopyCase{0, false}, CopyCase{1, false},
                                           CopyCase{8192, false}, CopyCase{8193, false},
                                           CopyCase{1048575, false}, CopyCase{1048576, true},
                                           CopyCase{5 * 262144 + 5, true}));

TEST(CopyWithSha256Threshold, BothSidesOfOneMebibyteGiveTheSameHashText) {
  tests::support::TempDir dir;
  const std::string body = pattern(1048576);
  // a holds one byte under 1 MiB and b exactly 1 MiB, so the two copies take different forms, yet
  // each must give sha256_hex of its own bytes.
  support::MemoryReader a(std::string_view(body).substr(0, 1048575));
  support::MemoryReader b(body);
  UniqueFd fa = create(dir / "a");
  UniqueFd fb = create(dir / "b");
  const auto small = copy_with_sha256(a, fa.get(), 1048575);
  const auto large = copy_with_sha256(b, fb.get(), 1048576);
  EXPECT_EQ(small->sha256, support::sha256_hex(body.substr(0, 1048575)));
  EXPECT_EQ(large->sha256, support::sha256_hex(body));
  // The header's size only picks the form: the bytes of the reader decide.
  support::MemoryReader c(body);
  UniqueFd fc = create(dir / "c");
  EXPECT_EQ(copy_with_sha256(c, fc.get(), 10)->sha256, large->sha256);
}

TEST(CopyWithSha256Errors, ReadAndWriteErrorsComeBackInBothForms) {
  tests::support::TempDir dir;
  // 100 bytes and 5 << 20 = 5242880 bytes put the copy in each form.
  for (std::uint64_t size : {std::uint64_t{100}, std::uint64_t{5} << 20}) {
    SCOPED_TRACE(size);
    FailingReader reader(3);
    UniqueFd fd = create(dir / "out");
    // FailingReader fails on its fourth read, and that error must come back unchanged.
    const auto read_error = copy_with_sha256(reader, fd.get(), size);
    ASSERT_FALSE(read_error.has_value());
    EXPECT_EQ(read_error.error(), IoError::custom(IoErrorKind::InvalidData, "broken"));

    tests::support::write_file(dir / "ro", "");
    UniqueFd read_only = std::move(*open_at(AT_FDCWD, (dir / "ro").c_str(), O_RDONLY));
    const std::string some = pattern(2000);
    support::MemoryReader bytes(some);
    // Writing to a descriptor opened O_RDONLY fails with EBADF, which must surface as the raw OS
    // error.
    const auto write_error = copy_with_sha256(bytes, read_only.get(), size);
    ASSERT_FALSE(write_error.has_value());
    EXPECT_EQ(write_error.error().raw_os_error(), EBADF);
  }
}

TEST(HashWorker, HashesJobsInOrderAndReturnsTheirBuffers) {
  // With capacities of 2 and only one job in flight at a time, no send ever blocks.
  BoundedChannel<detail::HashJob> work(2);
  BoundedChannel<detail::HashJob> returned(2);
  std::string digest;
  std::thread worker([&] { digest = detail::hash_worker(work, returned); });
  for (const char* piece : {"ab", "", "cde"}) {
    auto buffer = std::make_unique<char[]>(8);
    std::copy_n(piece, std::strlen(piece), buffer.get());
    // Each job carries an 8-byte buffer of which only the first strlen(piece) bytes count; the
    // empty piece adds nothing to the digest.
    ASSERT_TRUE(work.send(detail::HashJob{std::move(buffer), 8, std::strlen(piece)}));
    const auto back = returned.receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->capacity, 8u);
  }
  // Closing the work channel ends the worker, which returns the digest of all counted bytes in
  // order, here of abcde.
  work.close();
  worker.join();
  EXPECT_EQ(digest, support::sha256_hex("abcde"));
  // The worker closes the return channel when it ends.
  EXPECT_FALSE(returned.receive().has_value());
}

// A job claiming 5 bytes in a 4-byte buffer must abort the worker with that message.
TEST(HashWorkerDeathTest, CountBeyondTheBufferAborts) {
  EXPECT_DEATH(
      {
        BoundedChannel<detail::HashJob> work(2);
        BoundedChannel<detail::HashJob> returned(2);
        work.send(detail::HashJob{std::make_unique<char[]>(4), 4, 5});
        work.close();
        detail::hash_worker(work, returned);
      },
      "larger than its buffer");
}

TEST(BoundedChannel, ClosedChannelRefusesSendsAndDrains) {
  BoundedChannel<int> channel(2);
  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));
  channel.close();
  // After close, sends are refused, but items already queued are still received in order, then
  // nullopt.
  EXPECT_FALSE(channel.send(3));
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(BufferedFdWriter, KeepsOrderAcrossSmallAndLargePieces) {
  tests::support::TempDir dir;
  UniqueFd fd = create(dir / "out");
  BufferedFdWriter writer(fd.get());
  std::string expected;
  // The sizes total 36391 bytes and include an empty piece. Each piece continues the same pattern
  // from offset expected.size(), so any reordering changes the file.
  for (std::size_t size : {1UL, 8190UL, 3UL, 20000UL, 0UL, 8192UL, 5UL}) {
    const std::string piece = pattern(size + expected.size()).substr(expected.size());
    ASSERT_TRUE(writer.write_all(piece.data(), piece.size()).has_value());
    expected += piece;
  }
  ASSERT_TRUE(writer.flush().has_value());
  EXPECT_EQ(tests::support::read_file(dir / "out"), expected);
}

TEST(TreePath, ComponentsRefuseAbsoluteAndParentPaths) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tree_components("a/b"), V({"a", "b"}));
  EXPECT_EQ(tree_components("./a//b/./"), V({"a", "b"}));
  EXPECT_EQ(tree_components(""), V());
  EXPECT_EQ(tree_components("a..b/..c"), V({"a..b", "..c"}));
  // Any absolute path and any .. component gives nullopt, even one like a/../b that would stay
  // inside the tree. Dots inside a name, as in a..b, are kept.
  for (const char* bad : {"/a", "/", "..", "../a", "a/../b", "a/.."}) {
    EXPECT_EQ(tree_components(bad), std::nullopt) << bad;
  }
}

TEST(TreePath, FileNames) {
  EXPECT_EQ(path_file_name("app/bin/tool"), "tool");
  // A trailing slash is ignored and an absolute path still yields its last name; empty, ., .. and
  // / have none.
  EXPECT_EQ(path_file_name("a/b/"), "b");
  EXPECT_EQ(path_file_name("/x"), "x");
  for (const char* none : {"", "..", "a/..", ".", "./", "/"}) {
    EXPECT_EQ(path_file_name(none), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace delta_update
