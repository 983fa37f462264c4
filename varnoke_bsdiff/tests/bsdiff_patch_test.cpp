/*
 * Tests apply_bsdiff_patch with hand-built and randomly planned patches. `run` wires a patch
 * reader, either in memory or trickling one byte per read, and an old file to a StringWriter. The
 * old file is held in memory, trickles three bytes per read, or is read through a descriptor of a
 * temporary file. `expect_outcome` requires all six pairings to write the same bytes and report
 * the same error. Further tests check error kinds, that reader, writer and old-file errors come
 * back unchanged with the bytes already written kept, and that random plans round-trip exactly.
 */
#include "varnoke_bsdiff/src/bsdiff_patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/byte_stream.hpp"
#include "tests/support/bsdiff_stream.hpp"
#include "tests/support/temp_dir.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace varnoke_bsdiff {
namespace {

using tests::support::encode_bsdiff_control;
using tests::support::encode_bsdiff_step;

using support::IoError;
using support::IoErrorKind;
using support::Result;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Builds expected errors in the same form the patcher makes them, so their `debug()` output can be
// compared.
IoError other(const char* text) { return IoError::custom(IoErrorKind::Other, text); }
IoError eof() { return IoError::fixed(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// Little-endian lengths followed by eight literal offset bytes.
std::string control_with_offset_bytes(std::uint64_t diff_len, std::uint64_t extra_len,
                                      std::string offset) {
  // Keeps the first 16 bytes of an encoded control, the two lengths, and puts raw bytes in the
  // seek field so sign-and-magnitude encodings can be written by hand.
  return encode_bsdiff_control(diff_len, extra_len, 0).substr(0, 16) + offset;
}

// Gives at most one byte per read and reports an interrupted read before
// every byte, to show that results do not depend on how reads are split.
class TrickleReader final : public support::ByteReader {
 public:
  explicit TrickleReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // The flag flips on every call, so odd calls fail Interrupted and even calls give one byte; a
    // caller that did not retry would fail.
    interrupt_ = !interrupt_;
    if (interrupt_) return support::fail(IoError::bare(IoErrorKind::Interrupted));
    // A zero-size request or an exhausted string reports end of stream.
    if (size == 0 || bytes_.empty()) return std::size_t{0};
    *data = bytes_.front();
    bytes_.remove_prefix(1);
    return std::size_t{1};
  }

 private:
  std::string_view bytes_;
  bool interrupt_ = false;
};

class TrickleOldFile final : public OldFile {
 public:
  explicit TrickleOldFile(std::string_view bytes) : inner_(bytes) {}
  Result<std::size_t, IoError> read_at(std::uint64_t offset, char* data,
                                       std::size_t size) override {
    // Same alternation as TrickleReader, with at most three bytes per read, so one diff piece
    // takes many short old reads.
    interrupt_ = !interrupt_;
    if (interrupt_) return support::fail(IoError::bare(IoErrorKind::Interrupted));
    return inner_.read_at(offset, data, std::min<std::size_t>(size, 3));
  }

 private:
  MemoryOldFile inner_;
  bool interrupt_ = false;
};

// Serves `bytes`, then fails every read with `error`.
class FailingReader final : public support::ByteReader {
 public:
  FailingReader(std::string_view bytes, IoError error) : bytes_(bytes), error_(std::move(error)) {}
  Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // Once the prefix is used up, every later read fails, including the patcher's final
    // trailing-byte probe.
    if (bytes_.empty()) return support::fail(error_);
    const std::size_t n = std::min(size, bytes_.size());
    std::copy_n(bytes_.data(), n, data);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  IoError error_;
};

// Accepts `capacity` bytes, then fails with `error`.
class FailingWriter final : public NewWriter {
 public:
  FailingWriter(std::size_t capacity, IoError error)
      : capacity_(capacity), error_(std::move(error)) {}
  Result<void, IoError> write_all(const char* data, std::size_t size) override {
    // A write either fits whole in the remaining capacity or fails whole, so `written` holds only
    // complete writes.
    if (size > capacity_) return support::fail(error_);
    written.append(data, size);
    capacity_ -= size;
    return {};
  }
  std::string written;

 private:
  std::size_t capacity_;
  IoError error_;
};

enum class PatchSource { Memory, Trickle };
enum class OldSource { Memory, Trickle, Fd };

struct Outcome {
  std::string written;
  std::optional<IoError> error;
};

Outcome run(std::uint64_t length, const std::string& patch, const std::string& old,
            PatchSource patch_source, OldSource old_source) {
  support::MemoryReader memory_patch(patch);
  TrickleReader trickle_patch(patch);
  support::ByteReader& patch_reader = patch_source == PatchSource::Memory
                                          ? static_cast<support::ByteReader&>(memory_patch)
                                          : trickle_patch;

  // The old bytes are also written to a temporary file so FdOldFile reads the same content through
  // its descriptor.
  tests::support::TempDir dir;
  tests::support::write_file(dir / "old", old);
  const int fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; a failed open
  // leaves fd negative, and the Fd source then reports EBADF.
  EXPECT_GE(fd, 0);
  MemoryOldFile memory_old(old);
  TrickleOldFile trickle_old(old);
  FdOldFile fd_old(fd);
  // Every reader and old file is built on each call; only the selected ones are bound by reference
  // and used.
  OldFile& old_file = old_source == OldSource::Memory    ? static_cast<OldFile&>(memory_old)
                      : old_source == OldSource::Trickle ? static_cast<OldFile&>(trickle_old)
                                                         : fd_old;

  Outcome outcome;
  StringWriter writer(outcome.written);
  auto result = apply_bsdiff_patch(length, patch_reader, old_file, writer);
  // Only a failure sets `error`, so an empty optional means success.
  if (!result) outcome.error = result.error();
  ::close(fd);
  return outcome;
}

// Runs the patch with every kind of reader; all must agree on `want`.
void expect_outcome(std::uint64_t length, const std::string& patch, const std::string& old,
                    const Outcome& want) {
  // Two patch sources times three old sources gives six runs per case.
  for (auto patch_source : {PatchSource::Memory, PatchSource::Trickle}) {
    for (auto old_source : {OldSource::Memory, OldSource::Trickle, OldSource::Fd}) {
      SCOPED_TRACE(::testing::Message() << "patch source " << static_cast<int>(patch_source)
                                        << ", old source " << static_cast<int>(old_source));
      const Outcome got = run(length, patch, old, patch_source, old_source);
      EXPECT_EQ(got.written, want.written);
      // ASSERT stops the case when only one side has an error, before `got.error` is dereferenced
      // below.
      ASSERT_EQ(got.error.has_value(), want.error.has_value())
          << (got.error ? got.error->debug() : "success");
      if (want.error) {
        EXPECT_EQ(got.error->debug(), want.error->debug());
      }
    }
  }
}

struct EdgeCase {
  const char* name;
  std::uint64_t length;
  std::string patch;
  std::string old;
  std::string written;
  std::optional<IoError> error;
};

TEST(ApplyBsdiffPatch, EdgeCases) {
  // A step with no diff bytes and the single extra byte 'x', used to make produced 1 before a
  // control whose length then wraps.
  const std::string step_x = encode_bsdiff_step("", "x", 0);
  // Worked case: length 4 with two diff bytes and extra 'xyz' writes 'ab', then 2 + 3 = 5 > 4
  // fails the extra check. Worked case: after 7 diff bytes the old position is 7, seek -5 gives 2,
  // and three zero diff bytes copy '234'. Worked case: seeking 1000 past the end succeeds in the
  // last step but makes the next diff read hit end of file.
  const std::vector<EdgeCase> cases = {
      {"empty file from an empty patch", 0, "", "", "", std::nullopt},
      {"empty file with a patch byte", 0, "\x07", "", "", other("patch has trailing bytes")},
      {"empty patch for a non-empty file", 1, "", "", "", eof()},
      {"patch ends inside a control", 3, encode_bsdiff_control(0, 3, 0).substr(0, 23), "", "",
       eof()},
      {"empty step and then the end", 5, encode_bsdiff_control(0, 0, 0), "abc", "", eof()},
      {"diff length overflows", 10, step_x + encode_bsdiff_control(kMaxU64, 0, 0), "", "x",
       other("diff bytes overflows size")},
      {"diff length beyond the file", 3, encode_bsdiff_step(zeros(4), "", 0), "abcd", "",
       other("diff bytes exceeds size")},
      {"diff length with its top bit set", 3, encode_bsdiff_control(std::uint64_t{1} << 63, 0, 0),
       "", "", other("diff bytes exceeds size")},
      {"extra length overflows", 10, step_x + encode_bsdiff_control(0, kMaxU64, 0), "", "x",
       other("extra bytes overflows size")},
      {"extra length one beyond the file, after the diff bytes", 4,
       encode_bsdiff_step(zeros(2), "xyz", 0), "ab", "ab", other("extra bytes exceeds size")},
      {"patch ends inside extra bytes", 5, encode_bsdiff_control(0, 5, 0) + "xy", "", "xy",
       other("not enough extra bytes copied")},
      {"patch ends inside diff bytes", 4, encode_bsdiff_control(4, 0, 0) + zeros(2), "abcd", "",
       eof()},
      {"old file ends inside diff bytes", 4, encode_bsdiff_step(zeros(4), "", 0), "ab", "", eof()},
      {"seek before the start", 3,
       encode_bsdiff_step(zeros(1), "", -2) + encode_bsdiff_step(zeros(2), "", 0), "abc", "a",
       IoError::from_os(EINVAL)},
      {"seek before the start in the last step", 1, encode_bsdiff_step(zeros(1), "", -5), "ab", "a",
       IoError::from_os(EINVAL)},
      {"seek beyond every file offset", 2, encode_bsdiff_step(zeros(1), "", kMaxI64), "ab", "a",
       IoError::from_os(EINVAL)},
      {"seek past the end, then a diff read", 2,
       encode_bsdiff_step(zeros(1), "", 1000) + encode_bsdiff_step(zeros(1), "", 0), "ab", "a",
       eof()},
      {"seek to just below the largest file offset, then a diff read", 2,
       encode_bsdiff_step(zeros(1), "", kMaxI64 - 101) + encode_bsdiff_step(zeros(1), "", 0), "ab",
       "a", eof()},
      {"seek past the end in the last step", 1, encode_bsdiff_step(zeros(1), "", 1000), "a", "a",
       std::nullopt},
      {"sign bit with magnitude 5 moves back by 5", 10,
       control_with_offset_bytes(7, 0, std::string("\x05\0\0\0\0\0\0\x80", 8)) + zeros(7) +
           encode_bsdiff_step(zeros(3), "", 0),
       "0123456789", "0123456234", std::nullopt},
      {"magnitude 5 without the sign bit moves forward by 5", 5,
       control_with_offset_bytes(2, 0, std::string("\x05\0\0\0\0\0\0\0", 8)) + zeros(2) +
           encode_bsdiff_step(zeros(3), "", 0),
       "0123456789", "01789", std::nullopt},
      {"negative zero does not move", 4,
       control_with_offset_bytes(2, 0, std::string("\0\0\0\0\0\0\0\x80", 8)) + zeros(2) +
           encode_bsdiff_step(zeros(2), "", 0),
       "0123", "0123", std::nullopt},
      {"diff bytes reach the length exactly", 2, encode_bsdiff_step(zeros(2), "", 0), "ab", "ab",
       std::nullopt},
      {"a byte after the last step", 2, encode_bsdiff_step(zeros(2), "", 0) + "z", "ab", "ab",
       other("patch has trailing bytes")},
      {"patch byte plus old byte wraps modulo 256", 3, encode_bsdiff_step("\x01\x02\xff", "", 0),
       "\xff\x10\x02", std::string("\x00\x12\x01", 3), std::nullopt},
      {"empty steps between real ones", 3,
       encode_bsdiff_step("", "a", 0) + encode_bsdiff_step("", "", 0) +
           encode_bsdiff_step("", "bc", 0),
       "", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(c.length, c.patch, c.old, Outcome{c.written, c.error});
  }
}

// Checks that the trailing-byte error has kind Other and shows its text through display, not only
// through its debug form.
TEST(ApplyBsdiffPatch, OtherErrorsKeepTheirTextAndKind) {
  support::MemoryReader patch("\x01");
  MemoryOldFile old("");
  std::string out;
  StringWriter writer(out);
  auto result = apply_bsdiff_patch(0, patch, old, writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(result.error().display(), "patch has trailing bytes");
}

TEST(ApplyBsdiffPatch, SeekBeforeStartIsTheSystemsInvalidArgument) {
  // An empty step seeking -1 from position 0; the seek fails inside the first step, before
  // `length` 1 is ever reached.
  const std::string bytes = encode_bsdiff_step("", "", -1);
  support::MemoryReader patch(bytes);
  MemoryOldFile old("");
  std::string out;
  StringWriter writer(out);
  auto result = apply_bsdiff_patch(1, patch, old, writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(result.error().raw_os_error(), EINVAL);
}

TEST(ApplyBsdiffPatch, PassesOnReadAndWriteErrors) {
  const IoError eio = IoError::from_os(EIO);
  const IoError enospc = IoError::from_os(ENOSPC);
  // Laid out as a 24-byte control, two diff bytes, then 'xy'. A prefix of 25 cuts inside the diff
  // bytes, and 27 leaves one extra byte, so 'x' is written before the reader fails.
  const std::string diff_step = encode_bsdiff_step(zeros(2), "xy", 0);  // "ab" + "xy"

  struct Case {
    const char* name;
    std::string patch_prefix;  // served before the patch reader fails
    std::size_t writer_capacity;
    IoError want;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"patch fails inside a control", diff_step.substr(0, 10), 100, eio, ""},
      {"patch fails inside diff bytes", diff_step.substr(0, 25), 100, eio, ""},
      {"patch fails inside extra bytes", diff_step.substr(0, 27), 100, eio, "abx"},
      {"patch fails at the trailing check", diff_step, 100, eio, "abxy"},
      {"writer fails on diff bytes", diff_step, 1, enospc, ""},
      {"writer fails on extra bytes", diff_step, 2, enospc, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingReader patch(c.patch_prefix, eio);
    MemoryOldFile old("ab");
    // Capacity 1 refuses the two-byte diff write; capacity 2 takes 'ab' and refuses the extra
    // write.
    FailingWriter writer(c.writer_capacity, enospc);
    auto result = apply_bsdiff_patch(4, patch, old, writer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), c.want.debug());
    EXPECT_EQ(writer.written, c.written);
  }
}

TEST(ApplyBsdiffPatch, PassesOnOldFileErrors) {
  const std::string bytes = encode_bsdiff_step(zeros(2), "", 0);
  support::MemoryReader patch(bytes);
  // Descriptor -1 makes the first pread fail, and the system's EBADF is expected back unchanged.
  FdOldFile old(-1);
  std::string out;
  StringWriter writer(out);
  auto result = apply_bsdiff_patch(2, patch, old, writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), IoError::from_os(EBADF).debug());
}

// Builds a patch that turns `old` into `target` along random steps: diff
// bytes against wherever the old position is, extra bytes, and seeks that
// stay within the old file.
std::string plan_patch(const std::string& old, const std::string& target, std::mt19937_64& rng,
                       std::size_t max_diff, std::size_t max_extra, std::int64_t max_seek) {
  std::string patch;
  std::size_t produced = 0;
  std::int64_t old_pos = 0;
  const auto pick = [&rng](std::uint64_t max) {
    return std::uniform_int_distribution<std::uint64_t>(0, max)(rng);
  };
  // Steps whose d and e are both zero may be emitted; the patcher accepts such empty steps.
  while (produced < target.size()) {
    const std::size_t left = target.size() - produced;
    // Each seek is drawn from [-old_pos, old.size() - old_pos], so old_pos stays within [0,
    // old.size()] and this subtraction cannot wrap.
    const std::size_t old_left = old.size() - static_cast<std::size_t>(old_pos);
    // d never exceeds old_left, so diff bytes never read past the old file's end.
    const std::size_t d = pick(std::min({max_diff, left, old_left}));
    std::string diff(d, '\0');
    for (std::size_t i = 0; i < d; ++i) {
      // Each diff byte is target minus old modulo 256, the inverse of the patcher's addition.
      diff[i] = static_cast<char>(static_cast<unsigned char>(target[produced + i]) -
                                  static_cast<unsigned char>(old[old_pos + i]));
    }
    produced += d;
    old_pos += static_cast<std::int64_t>(d);
    const std::size_t e = pick(std::min(max_extra, target.size() - produced));
    const std::string extra = target.substr(produced, e);
    produced += e;
    const std::int64_t low = std::max<std::int64_t>(-old_pos, -max_seek);
    const std::int64_t high =
        std::min<std::int64_t>(static_cast<std::int64_t>(old.size()) - old_pos, max_seek);
    // The range is clamped by both the old file and max_seek; e.g. old_pos 100, old size 3000 and
    // max_seek 9000 give [-100, 2900].
    const std::int64_t seek = std::uniform_int_distribution<std::int64_t>(low, high)(rng);
    old_pos += seek;
    patch += encode_bsdiff_step(diff, extra, seek);
  }
  return patch;
}

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  // Only the low byte of each 64-bit draw is kept.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(ApplyBsdiffPatch, RoundTripsPlannedPatches) {
  std::mt19937_64 rng(20240611);
  const std::string old = random_bytes(70'000, rng);
  std::string target = old.substr(3'000, 30'000) + random_bytes(12'000, rng) + old;
  // Every 97th byte is flipped, so copied regions still produce some non-zero diff bytes.
  for (std::size_t i = 0; i < target.size(); i += 97) target[i] ^= 0x5a;

  struct Plan {
    const char* name;
    std::size_t max_diff;
    std::size_t max_extra;
    std::int64_t max_seek;
  };
  // Large steps span several 16 KiB diff pieces and 8 KiB extra pieces;
  // small ones jump back and forth around the old file's read window.
  for (const Plan& plan :
       {Plan{"large steps", 50'000, 20'000, 70'000}, Plan{"small steps", 60, 20, 9'000}}) {
    SCOPED_TRACE(plan.name);
    const std::string patch =
        plan_patch(old, target, rng, plan.max_diff, plan.max_extra, plan.max_seek);
    for (auto old_source : {OldSource::Memory, OldSource::Fd}) {
      const Outcome got = run(target.size(), patch, old, PatchSource::Memory, old_source);
      ASSERT_FALSE(got.error) << got.error->debug();
      EXPECT_TRUE(got.written == target);
    }
  }
}

TEST(ApplyBsdiffPatch, RoundTripsWithTricklingReaders) {
  std::mt19937_64 rng(7);
  const std::string old = random_bytes(3'000, rng);
  const std::string target = random_bytes(500, rng) + old.substr(100, 2'000);
  const std::string patch = plan_patch(old, target, rng, 400, 100, 3'000);
  // With both trickling sources, every patch byte and every old read of up to three bytes is
  // preceded by an interrupted read.
  const Outcome got = run(target.size(), patch, old, PatchSource::Trickle, OldSource::Trickle);
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_TRUE(got.written == target);
}

}  // namespace
}  // namespace varnoke_bsdiff
