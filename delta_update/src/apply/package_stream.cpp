/*
 * Turns the package file into its decoded bytes. CountingFileReader wraps the file, adds each
 * successful read to a shared counter and reports progress. open_package_stream probes the first
 * bytes through that reader to choose between one plain brotli decoder and the indexed
 * multi-threaded reader, then seeks either back to the start or past the matched prefix.
 * PackageStream forwards reads to whichever decoder was built and latches its first failure.
 */
#include "delta_update/src/apply/package_stream.hpp"
#include "support/os/os.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

namespace delta_update {

using support::IoError;
using support::IoErrorKind;
using support::Result;
using support::os::os;

CountingFileReader::CountingFileReader(support::FileReader file, std::uint64_t total,
                                       std::shared_ptr<SharedApplyProgress> progress)
    : bytes_read_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      progress_(std::move(progress)),
      total_(total),
      file_(std::move(file)) {}

Result<std::size_t, IoError> CountingFileReader::read(char* data, std::size_t size) {
  auto n = file_.read(data, size);
  if (!n) return support::fail(std::move(n.error()));
  if (*n > 0) {
    // fetch_add returns the total before this read, so adding n gives the total including it.
    const std::uint64_t t = bytes_read_->fetch_add(*n) + *n;
    // A total_ of 0 is divided as 1, and the share is capped at 1. Bytes read again after the
    // probe seeks back are counted again, so t can pass total_. For example, a total of 200 with
    // 250 bytes counted gives 1.25, which is reported as 1.0 times the archive weight.
    const double share = std::min(
        static_cast<double>(t) / static_cast<double>(std::max<std::uint64_t>(total_, 1)), 1.0);
    progress_->with(
        [share](ApplyProgress& p) { report_apply_progress(p, share * p.archive_weight); });
  }
  return *n;
}

// Asks the descriptor for its offset with lseek SEEK_CUR; a negative result becomes the OS error.
Result<std::uint64_t, IoError> CountingFileReader::position() const {
  const off_t at = os().lseek(file_.fd(), 0, SEEK_CUR);
  if (at < 0) return support::fail(IoError::last_os_error());
  return static_cast<std::uint64_t>(at);
}

Result<void, IoError> CountingFileReader::seek(std::uint64_t offset) {
  if (os().lseek(file_.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return support::fail(IoError::last_os_error());
  }
  return {};
}

PackageStream PackageStream::plain(std::unique_ptr<support::ByteReader> input) {
  return PackageStream(Plain{std::make_unique<BrotliReader>(std::move(input), kPlainInputBuffer)});
}

PackageStream PackageStream::indexed(std::unique_ptr<support::ByteReader> input,
                                     std::uint8_t window_bits, std::size_t threads) {
  PackageStream stream(
      Indexed{std::make_unique<IndexedBrotliReader>(std::move(input), window_bits, threads)});
  // Only this path sets these two fields; a plain stream keeps 0 for both.
  stream.window_bits_ = window_bits;
  stream.threads_ = threads;
  return stream;
}

Result<std::size_t, IoError> PackageStream::read(char* data, std::size_t size) {
  // The original error is returned once only; every later read gets the indexed-chunk error
  // instead, whichever decoder failed.
  if (failed_) return support::fail(invalid_indexed_chunk());
  // Both decoders retry interrupted reads of the file themselves.
  auto n = std::visit(
      [&](auto& d) -> Result<std::size_t, IoError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, Plain>) {
          return d.decoder->read(data, size);
        } else {
          return d.reader->read(data, size);
        }
      },
      decoder_);
  // Any error, including an interrupted read, latches the stream into the failed state.
  if (!n) failed_ = true;
  return n;
}

Result<PackageStream, IoError> open_package_stream(std::unique_ptr<CountingFileReader> file,
                                                   std::size_t threads) {
  // The start is recorded so that a plain stream can be rewound to it after the probe.
  auto start = file->position();
  if (!start) return support::fail(std::move(start.error()));

  char probe[kIndexedBrotliProbeLen];
  std::size_t have = 0;
  // Reads until the probe buffer is full or the file ends. A short file leaves `have` below the
  // buffer size, and only the bytes actually read are matched.
  while (have < sizeof probe) {
    auto n = file->read(probe + have, sizeof probe - have);
    if (!n) {
      // CountingFileReader passes interrupted reads through unchanged, so they are retried here.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    if (*n == 0) break;
    have += *n;
  }

  const auto prefix = match_indexed_brotli_header(std::string_view(probe, have));
  if (!prefix) {
    // No prefix matched, so the stream seeks back and the plain decoder also sees the probed
    // bytes.
    if (auto seek = file->seek(*start); !seek) return support::fail(std::move(seek.error()));
    return PackageStream::plain(std::move(file));
  }
  // Skips exactly the matched prefix, so the indexed reader begins at the byte after it.
  if (auto seek = file->seek(*start + prefix->len); !seek) {
    return support::fail(std::move(seek.error()));
  }
  return PackageStream::indexed(std::move(file), prefix->window_bits, threads);
}

}  // namespace delta_update
