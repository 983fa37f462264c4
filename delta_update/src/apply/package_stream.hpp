#pragma once

// The package file as apply reads it: a counting reader that reports
// progress for every byte read, and the decoded stream over it (one plain
// brotli stream, or the indexed container).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "delta_update/src/apply/apply_progress.hpp"
#include "delta_update/src/lib/brotli_reader.hpp"
#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "support/byte_stream.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace delta_update {

// The only reader of the package file. After each read of n > 0 bytes it
// reports min(bytes read / total, 1) x archive weight.
class CountingFileReader final : public support::ByteReader {
 public:
  CountingFileReader(support::FileReader file, std::uint64_t total,
                     std::shared_ptr<SharedApplyProgress> progress);

  // One read of the file; errors are returned unchanged.
  support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override;

  support::Result<std::uint64_t, support::IoError> position() const;
  support::Result<void, support::IoError> seek(std::uint64_t offset);

  const std::shared_ptr<std::atomic<std::uint64_t>>& bytes_read() const { return bytes_read_; }
  std::uint64_t total() const { return total_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read_;
  std::shared_ptr<SharedApplyProgress> progress_;
  std::uint64_t total_;
  support::FileReader file_;
};

// The decoded bytes of a package. Once a read has failed, every further
// read fails with InvalidData "invalid indexed brotli chunk", whichever the
// container. Dropping the stream closes the file and ends the decoding
// threads.
class PackageStream final : public support::ByteReader {
 public:
  static constexpr std::size_t kPlainInputBuffer = 64 * 1024;

  struct Plain {
    std::unique_ptr<BrotliReader> decoder;
  };
  struct Indexed {
    std::unique_ptr<IndexedBrotliReader> reader;
  };

  static PackageStream plain(std::unique_ptr<support::ByteReader> input);
  static PackageStream indexed(std::unique_ptr<support::ByteReader> input, std::uint8_t window_bits,
                               std::size_t threads);

  support::Result<std::size_t, support::IoError> read(char* data, std::size_t size) override;

  bool is_indexed() const { return std::holds_alternative<Indexed>(decoder_); }
  // Those of an Indexed stream; 0 for a Plain one.
  std::uint8_t window_bits() const { return window_bits_; }
  std::size_t threads() const { return threads_; }
  bool failed() const { return failed_; }

 private:
  explicit PackageStream(std::variant<Plain, Indexed> decoder) : decoder_(std::move(decoder)) {}

  std::variant<Plain, Indexed> decoder_;
  std::uint8_t window_bits_ = 0;
  std::size_t threads_ = 0;
  bool failed_ = false;
};

// Reads up to 11 bytes from the start of the file and picks the container:
// the first window size from 10 to 24 whose stream prefix they begin with
// makes the stream Indexed (positioned after the prefix, with `threads`
// decoding threads); otherwise the file is read from its start as Plain.
// Read and seek errors are returned; reads interrupted by a signal are
// retried.
support::Result<PackageStream, support::IoError> open_package_stream(
    std::unique_ptr<CountingFileReader> file, std::size_t threads = indexed_brotli_threads());

}  // namespace delta_update
