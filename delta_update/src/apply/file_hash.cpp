/*
 * Copies a stream into a descriptor while computing its SHA-256, and opens or hashes tree files to
 * check them against expected hashes. Copies below kThreadedCopyThreshold run on the calling
 * thread with an 8 KiB buffer. Larger copies hand 256 KiB buffers over one bounded channel to a
 * hash worker thread, which sends them back on a second channel, so reading and writing overlap
 * hashing with only two buffers allocated. Files are opened read-only without blocking, and
 * refused unless they are a regular file or a directory.
 */
#include "delta_update/src/apply/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "delta_update/src/apply/fd_io.hpp"
#include "support/broken_invariant.hpp"
#include "support/debug_text.hpp"
#include "support/os/beneath.hpp"
#include "support/os/os.hpp"
#include "support/sha256.hpp"

namespace delta_update {

using support::IoError;
using support::IoErrorKind;
using support::os::os;

namespace {

constexpr std::size_t kSmallCopyBuffer = 8192;
constexpr std::size_t kLargeCopyBuffer = 256 * 1024;
constexpr std::size_t kHashReadBuffer = 32 * 1024;
// Only two buffers ever circulate, so neither channel holds more than two jobs.
constexpr std::size_t kChannelCapacity = 2;

// Retries only on Interrupted; any other error or a byte count is returned as is.
support::Result<std::size_t, IoError> read_retrying(support::ByteReader& reader, char* data,
                                                    std::size_t size) {
  for (;;) {
    auto n = reader.read(data, size);
    if (n || n.error().kind() != IoErrorKind::Interrupted) return n;
  }
}

IoError hash_worker_exited() { return IoError::custom(IoErrorKind::Other, "hash worker exited"); }

support::Result<CopyResult, IoError> copy_on_this_thread(support::ByteReader& reader, int fd) {
  std::vector<char> buffer(kSmallCopyBuffer);
  support::Sha256 hasher;
  CopyResult out;
  for (;;) {
    auto n = read_retrying(reader, buffer.data(), buffer.size());
    if (!n) return support::fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto w = support::os::write_all(fd, buffer.data(), *n); !w)
      return support::fail(std::move(w.error()));
    hasher.update(buffer.data(), *n);
    out.count += *n;
  }
  out.sha256 = hasher.finish_hex();
  return out;
}

// Reads and writes on this thread while the previous buffer is hashed on
// the worker; two buffers pass back and forth.
support::Result<std::uint64_t, IoError> copy_loop(support::ByteReader& reader, int fd,
                                                  BoundedChannel<detail::HashJob>& work,
                                                  BoundedChannel<detail::HashJob>& returned) {
  // The spare lets the first two reads proceed without waiting. Trace: read into A, send A, take B
  // from spare; read into B, send B, then block until A comes back.
  detail::HashJob current{std::make_unique<char[]>(kLargeCopyBuffer), kLargeCopyBuffer, 0};
  std::optional<detail::HashJob> spare(
      detail::HashJob{std::make_unique<char[]>(kLargeCopyBuffer), kLargeCopyBuffer, 0});
  std::uint64_t count = 0;
  for (;;) {
    auto n = read_retrying(reader, current.buffer.get(), current.capacity);
    if (!n) return support::fail(std::move(n.error()));
    // End of input returns the count; buffers still queued are hashed by the worker before it
    // exits.
    if (*n == 0) return count;
    if (auto w = support::os::write_all(fd, current.buffer.get(), *n); !w) {
      return support::fail(std::move(w.error()));
    }
    count += *n;
    current.count = *n;
    // A failed send means the channel no longer accepts jobs, so the digest could not be
    // completed.
    if (!work.send(std::move(current))) return support::fail(hash_worker_exited());
    if (spare) {
      current = std::move(*spare);
      spare.reset();
    } else {
      auto back = returned.receive();
      if (!back) return support::fail(hash_worker_exited());
      current = std::move(*back);
    }
  }
}

support::Result<CopyResult, IoError> copy_with_hash_thread(support::ByteReader& reader, int fd) {
  BoundedChannel<detail::HashJob> work(kChannelCapacity);
  BoundedChannel<detail::HashJob> returned(kChannelCapacity);
  std::string digest;
  std::optional<std::thread> worker;
  try {
    // digest is written by the worker and read only after join, which orders the write before the
    // read.
    worker.emplace([&] { digest = detail::hash_worker(work, returned); });
  } catch (const std::system_error& e) {
    return support::fail(IoError::custom(IoErrorKind::Other,
                                         fmt::format("failed to start hash worker: {}", e.what())));
  }
  auto count = copy_loop(reader, fd, work, returned);
  // Closing and joining run on every path, including copy errors, so the thread never outlives the
  // channels and digest it references; close ends the worker's receive loop after the queued jobs.
  work.close();
  worker->join();
  if (!count) return support::fail(std::move(count.error()));
  return CopyResult{*count, std::move(digest)};
}

}  // namespace

support::Result<std::filesystem::path, IoError> make_absolute(const std::filesystem::path& path) {
  // Only a leading '/' counts as absolute; any other path, including an empty one, is joined to
  // the current directory.
  if (!path.empty() && path.native().front() == '/') return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return support::fail(IoError::from_os(ec.value()));
  return cwd / path;
}

support::Result<void, DeltaError> compare_hash(const FileHash& expected,
                                               const std::filesystem::path& path,
                                               std::string_view actual) {
  if (expected.text == actual) return {};
  return support::fail(DeltaError::patch_failed(
      fmt::format("expected hash '{}' for '{}', actually '{}'", expected.text,
                  support::debug_path(path.native()), actual)));
}

support::Result<std::string, IoError> sha256_of_fd(int fd) {
  std::vector<char> buffer(kHashReadBuffer);
  support::Sha256 hasher;
  off_t offset = 0;
  for (;;) {
    // pread at an explicit offset neither uses nor moves the descriptor's file position; the first
    // zero-byte read ends the hash.
    auto n = support::os::pread_some(fd, buffer.data(), buffer.size(), offset);
    if (!n) return support::fail(std::move(n.error()));
    if (*n == 0) return hasher.finish_hex();
    hasher.update(buffer.data(), *n);
    offset += static_cast<off_t>(*n);
  }
}

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
// the controlling one; the type check afterwards rejects such files anyway.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

support::Result<UniqueFd, IoError> refuse_special(support::Result<UniqueFd, IoError> file) {
  if (!file) return file;
  struct stat st {};
  if (os().fstat(file->get(), &st) != 0) return support::fail(IoError::last_os_error());
  // Directories pass as well as regular files; devices, FIFOs and sockets are refused as
  // InvalidInput.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return support::fail(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  }
  return file;
}

}  // namespace

support::Result<UniqueFd, IoError> open_tree_file(const std::filesystem::path& path) {
  return refuse_special(open_at(AT_FDCWD, path.c_str(), kReadFlags));
}

support::Result<UniqueFd, IoError> open_tree_file_beneath(int dir_fd, std::string_view relative) {
  // Links::StayInside makes resolution of `relative` fail rather than leave the directory of
  // dir_fd.
  return refuse_special(
      support::os::open_beneath(dir_fd, relative, kReadFlags, 0, support::os::Links::StayInside));
}

support::Result<UniqueFd, IoError> open_old_file(TreeHandle& old_tree, std::string_view relative) {
  auto dir = old_tree.fd();
  if (!dir) return support::fail(std::move(dir.error()));
  return open_tree_file_beneath(*dir, relative);
}

support::Result<void, DeltaError> check_fd_hash(const FileHash& expected,
                                                const std::filesystem::path& path, int fd) {
  auto digest = sha256_of_fd(fd);
  if (!digest) return support::fail(DeltaError::io(std::move(digest.error())));
  return compare_hash(expected, path, *digest);
}

support::Result<void, DeltaError> check_file_hash(const FileHash& expected,
                                                  const std::filesystem::path& path) {
  auto file = open_tree_file(path);
  if (!file) return support::fail(DeltaError::io(std::move(file.error())));
  return check_fd_hash(expected, path, file->get());
}

support::Result<CopyResult, IoError> copy_with_sha256(support::ByteReader& reader, int fd,
                                                      std::uint64_t size) {
  // The size only selects the strategy; the copy itself always reads until the stream ends.
  if (size < kThreadedCopyThreshold) return copy_on_this_thread(reader, fd);
  return copy_with_hash_thread(reader, fd);
}

namespace detail {

std::string hash_worker(BoundedChannel<HashJob>& work, BoundedChannel<HashJob>& returned) {
  support::Sha256 hasher;
  while (auto job = work.receive()) {
    // A count above the buffer's capacity would mean hashing past the allocation, so it is treated
    // as a broken invariant.
    if (job->count > job->capacity) {
      support::broken_invariant(fmt::format(
          "hash worker: byte count {} larger than its buffer of {}", job->count, job->capacity));
    }
    hasher.update(job->buffer.get(), job->count);
    job->count = 0;
    // The copying thread may have stopped taking buffers back; that is fine.
    returned.send(std::move(*job));
  }
  // Closing the returned channel makes a copier blocked in receive get nothing back instead of
  // waiting forever.
  returned.close();
  return hasher.finish_hex();
}

}  // namespace detail

}  // namespace delta_update
