/*
 * Checks how a package file is opened for reading. open_package_stream reads a short probe from
 * the start; if it finds the indexed container prefix, it returns an indexed PackageStream with
 * the given thread count, otherwise a plain brotli stream that starts again from byte 0.
 * CountingFileReader adds every byte read from disk to a shared counter, which the tests use to
 * see how many probe bytes are read twice. The remaining tests check that a failed stream keeps
 * failing and that interrupted reads are retried in both forms.
 */
#include "delta_update/src/apply/package_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "delta_update/tests/apply/apply_test_support.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

using support::IoError;
using support::IoErrorKind;
using tests::support::brotli_compress;
using tests::support::TempDir;

// Progress with a recorder no test reads and all numbers zero, only to satisfy CountingFileReader.
std::shared_ptr<SharedApplyProgress> quiet_progress() {
  return std::make_shared<SharedApplyProgress>(ApplyProgress{
      apply_test::recording_reporter(std::make_shared<apply_test::Recorder>()), 0.0, 0.0, 0});
}

std::unique_ptr<CountingFileReader> open_counting(const std::filesystem::path& path) {
  auto file = support::FileReader::open(path.string());
  EXPECT_TRUE(file.has_value());
  const auto size = std::filesystem::file_size(path);
  return std::make_unique<CountingFileReader>(std::move(*file), size, quiet_progress());
}

std::string read_all(support::ByteReader& reader) {
  std::string out;
  auto done = support::read_to_end(reader, out);
  EXPECT_TRUE(done.has_value()) << done.error().debug();
  return out;
}

// Every read gives this error once a stream has failed; an indexed stream with a bad chunk also
// fails with it the first time.
const IoError kStickyError =
    IoError::custom(IoErrorKind::InvalidData, "invalid indexed brotli chunk");

TEST(OpenPackageStream, RecognisesTheContainerOfEveryWindowSize) {
  TempDir dir;
  const std::string data = indexed_test::sample_text(20000, 7);
  // Every window size from 10 to 24 must be recognised, with two chunks of 7000 and 13000 bytes
  // read on 2 threads.
  for (unsigned w = 10; w <= 24; ++w) {
    SCOPED_TRACE(w);
    const auto container = indexed_test::make_container({data.substr(0, 7000), data.substr(7000)},
                                                        static_cast<std::uint8_t>(w), 5);
    const auto path = apply_test::write_package(dir.path(), container.bytes());
    auto file = open_counting(path);
    const auto counter = file->bytes_read();
    auto stream = open_package_stream(std::move(file), 2);
    ASSERT_TRUE(stream.has_value()) << stream.error().debug();
    ASSERT_TRUE(stream->is_indexed());
    EXPECT_EQ(stream->window_bits(), w);
    EXPECT_EQ(stream->threads(), 2u);
    EXPECT_EQ(read_all(*stream), data);
    // The probe bytes count, and so do those read again after the prefix.
    const std::size_t prefix = w == 16 ? 10 : 11;
    EXPECT_EQ(counter->load(), container.bytes().size() + 11 - prefix);
  }
}

TEST(OpenPackageStream, ReadsEverythingElseAsPlainBrotli) {
  TempDir dir;
  const std::string data = indexed_test::sample_text(5000, 3);
  const std::string w22("\x6b\x1d\x00QMTBR001", 11);
  // Flipping the magic's last bit leaves a prefix that is not recognised, so the file goes to the
  // plain decoder and fails as corrupt.
  std::string near_miss = w22 + "rest";
  near_miss[10] ^= 1;  // last byte of the magic
  const std::string plain = brotli_compress(data, 5, 16);

  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> decoded;  // absent: corrupt brotli
  };
  std::vector<Case> cases = {
      {"plain stream, window 16", plain, data},
      {"plain stream, window 24", brotli_compress(data, 5, 24), data},
      {"near miss", near_miss, std::nullopt},
      {"empty file", "", std::nullopt},
      {"one-byte brotli stream", brotli_compress("", 5, 22), ""},
  };
  // Short files hold the start of a prefix but not all of it.
  const std::string w16("\xac\x03QMTBR001", 10);
  // Prefixes of 1 to 9 bytes of the window-16 prefix are too short to be recognised; they are
  // decoded as plain brotli and fail.
  for (std::size_t n = 1; n < 10; ++n) {
    cases.push_back({"short " + std::to_string(n), w16.substr(0, n), std::nullopt});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = apply_test::write_package(dir.path(), c.bytes);
    auto file = open_counting(path);
    const auto counter = file->bytes_read();
    auto stream = open_package_stream(std::move(file));
    ASSERT_TRUE(stream.has_value()) << stream.error().debug();
    EXPECT_FALSE(stream->is_indexed());
    std::string out;
    auto done = support::read_to_end(*stream, out);
    if (c.decoded) {
      ASSERT_TRUE(done.has_value()) << done.error().debug();
      EXPECT_EQ(out, *c.decoded);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), IoError::custom(IoErrorKind::InvalidData, "Invalid Data"));
    }
    // The probe bytes count twice: the stream starts again from the start.
    EXPECT_EQ(counter->load(), std::min<std::size_t>(c.bytes.size(), 11) + c.bytes.size());
  }
}

TEST(OpenPackageStream, ReadErrorOfTheProbeIsReturned) {
  TempDir dir;
  // A directory opens read-only but cannot be read.
  auto file = support::FileReader::open(dir.path().string());
  ASSERT_TRUE(file.has_value());
  auto stream = open_package_stream(
      std::make_unique<CountingFileReader>(std::move(*file), 4096, quiet_progress()));
  ASSERT_FALSE(stream.has_value());
  // The probe's read error comes back from open_package_stream itself, before any stream exists.
  EXPECT_EQ(stream.error().kind(), IoErrorKind::IsADirectory);
}

TEST(PackageStream, FailureIsStickyWhicheverTheContainer) {
  const std::string data = indexed_test::sample_text(3000, 1);
  std::string bad_plain = brotli_compress(data, 5, 22);
  // Cutting the plain stream in half makes its decoder fail; flipping one byte of the first
  // chunk's compressed hash makes the indexed chunk check fail.
  bad_plain.resize(bad_plain.size() / 2);
  auto bad_indexed = indexed_test::make_container({data}, 22, 5);
  bad_indexed.chunks[0].compressed_sha256[0] ^= 1;
  const std::string indexed_body = bad_indexed.body();

  struct Case {
    const char* name;
    PackageStream stream;
    IoError first;
  };
  Case cases[] = {
      {"plain", PackageStream::plain(std::make_unique<support::MemoryReader>(bad_plain)),
       IoError::custom(IoErrorKind::InvalidData, "Invalid Data")},
      {"indexed",
       PackageStream::indexed(std::make_unique<support::MemoryReader>(indexed_body), 22, 1),
       kStickyError},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    auto first = support::read_to_end(c.stream, out);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), c.first);
    EXPECT_TRUE(c.stream.failed());
    char byte;
    // A read after the failure gives kStickyError in both forms, whatever the first error was.
    auto again = c.stream.read(&byte, 1);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kStickyError);
  }
}

// Hands out a few bytes at a time, with an interrupted read before each.
class InterruptingReader final : public support::ByteReader {
 public:
  // Members are initialised in declaration order, so bytes_ already holds the moved data when
  // inner_ is built from it.
  explicit InterruptingReader(std::string bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  support::Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // Calls alternate: the first call and every other one after it fail as Interrupted, and the
    // calls between return at most 7 bytes.
    interrupt_ = !interrupt_;
    if (interrupt_) return support::fail(IoError::bare(IoErrorKind::Interrupted));
    return inner_.read(data, std::min<std::size_t>(size, 7));
  }

 private:
  std::string bytes_;
  support::MemoryReader inner_;
  bool interrupt_ = false;
};

TEST(PackageStream, InterruptedReadsDoNotFailTheStream) {
  const std::string data = indexed_test::sample_text(40000, 9);
  // Three chunks read on 2 threads, and a plain stream of the same data, are both fed through
  // InterruptingReader.
  const auto container = indexed_test::make_container(
      {data.substr(0, 10000), data.substr(10000, 10000), data.substr(20000)}, 22, 5);
  PackageStream streams[] = {
      PackageStream::plain(std::make_unique<InterruptingReader>(brotli_compress(data, 5, 22))),
      PackageStream::indexed(std::make_unique<InterruptingReader>(container.body()), 22, 2),
  };
  for (auto& stream : streams) {
    EXPECT_EQ(read_all(stream), data);
    // Interrupted reads are retried rather than recorded as a failure.
    EXPECT_FALSE(stream.failed());
  }
}

}  // namespace
}  // namespace delta_update
