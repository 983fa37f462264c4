/*
 * Fetches one package per task and stores it under its SHA-256 in the download directory.
 * run_download checks the hash first, then runs at most two attempts of run_attempt on the
 * blocking pool. Each attempt streams the body into a fresh IncomingFile, checks free space
 * against a Reservation of the announced length, and counts and hashes the bytes. The file is
 * renamed into place only once both length and digest match. Progress is sent as the floored
 * percentage changes, and one DownloadMetrics record follows each task; report_task_failure turns
 * a failure into a Failed answer and a TaskFailed chain.
 */
#include "updater_client/src/install/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "fs_utils/src/blocking_ops.hpp"
#include "support/broken_invariant.hpp"
#include "support/debug_text.hpp"
#include "support/io_error.hpp"
#include "support/kill_point.hpp"
#include "support/os/beneath.hpp"
#include "support/os/dir_walk.hpp"
#include "support/os/file_io.hpp"
#include "support/os/free_space.hpp"
#include "support/os/os.hpp"
#include "support/os/uuid.hpp"
#include "support/sha256.hpp"
#include "updater_client/src/api/package_request.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/metrics.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::chained;
using support::ErrorChain;
using support::IoError;
using support::IoErrorKind;
using support::Result;
using support::os::os;

// fetch_add returns the total before the addition, so adding length again gives the total that
// includes this download; with 300 already reserved, add(200) returns 500.
std::uint64_t DownloadReservations::add(std::uint64_t length) {
  return total_.fetch_add(length) + length;
}

void DownloadReservations::remove(std::uint64_t length) { total_.fetch_sub(length); }

ErrorChain report_task_failure(const Responder& responder, const TaskKind& task, ErrorChain cause) {
  auto error = std::make_shared<const UpdaterError>(updater_error_from_chain(std::move(cause)));
  // The Failed answer is sent before the chain is returned, so the responder sees it before the
  // caller handles the error.
  responder.send(UpdaterResponse::task_progress(
      task, TaskState{TaskState::Failed{UpdaterError::task_failed(task, error)}}, 0.0, 0));
  return ErrorChain::from(UpdaterError::task_failed(task, std::move(error)));
}

namespace {

// The temporary file of one attempt: created exclusively under a random name
// in download/incoming, removed again unless it was renamed into place.
class IncomingFile {
 public:
  static Result<IncomingFile, IoError> create(std::shared_ptr<const support::os::UniqueFd> dir) {
    // A random name opened with O_EXCL fails instead of reusing an existing entry, O_NOFOLLOW
    // refuses a symlink at that name, and mode 0600 gives read and write to the owner only.
    std::string name = "package-" + support::os::random_uuid();
    auto fd = support::os::open_at(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                   0600);
    if (!fd) return support::fail(std::move(fd.error()));
    return IncomingFile(std::move(*fd), std::move(dir), std::move(name));
  }

  // The moved-from object's name is cleared so that only the new owner unlinks the file when
  // destroyed.
  IncomingFile(IncomingFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        dir_(std::move(other.dir_)),
        name_(std::exchange(other.name_, std::nullopt)),
        written_(other.written_),
        writeback_from_(other.writeback_from_) {}
  IncomingFile& operator=(IncomingFile&&) = delete;
  // The descriptor is closed before the unlink. A file that persist_as renamed has no name left
  // and is kept. The unlinkat result is not checked.
  ~IncomingFile() {
    fd_.reset();
    if (name_) os().unlinkat(dir_->get(), name_->c_str(), 0);
  }

  // written_ grows only after the whole span was written, so a failed write leaves both the count
  // and the writeback position as they were.
  Result<void, IoError> write_all(std::span<const char> data) {
    if (auto written = support::os::write_all(fd_.get(), data.data(), data.size()); !written) {
      return written;
    }
    written_ += data.size();
    start_writeback();
    return {};
  }

  // The contents reach the disk before the file gets its final name, since
  // later runs trust a stored package without hashing it again. Whatever
  // is at the final name is replaced; a directory there is removed first.
  Result<void, IoError> persist_as(int destination_dir, const std::string& destination) {
    if (auto synced = support::os::fsync_fd(fd_.get()); !synced) return synced;
    // close_checked takes the descriptor, so fd_ is empty from here on and the destructor's reset
    // does nothing; if a later step fails, name_ is still set and the destructor unlinks the
    // temporary file.
    if (auto closed = support::os::close_checked(std::move(fd_)); !closed) return closed;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW means a symlink at the destination is not followed and is simply
    // replaced by the rename; only a real directory is removed first, because renameat cannot put
    // a file over a directory.
    if (os().fstatat(destination_dir, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      if (auto removed = support::os::remove_entry_tree(destination_dir, destination); !removed) {
        return removed;
      }
    }
    if (os().renameat(dir_->get(), name_->c_str(), destination_dir, destination.c_str()) != 0) {
      return support::fail(IoError::last_os_error());
    }
    // With the name cleared, the destructor leaves the renamed file in place.
    name_.reset();
    return {};
  }

 private:
  IncomingFile(support::os::UniqueFd fd, std::shared_ptr<const support::os::UniqueFd> dir,
               std::string name)
      : fd_(std::move(fd)), dir_(std::move(dir)), name_(std::move(name)) {}

  // Starts writing back what has arrived, a few MiB at a time, so that the
  // fsync before the rename finds little left to write. Only a hint: the
  // fsync reports every write error.
  void start_writeback() {
    // The step is 8 MiB: with 9 MiB written since the last hint, one sync_file_range covers those
    // 9 MiB and writeback_from_ moves up to written_. Writes that add up to less than 8 MiB issue
    // nothing, and the call's result is not checked.
    constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
    if (written_ - writeback_from_ < kWritebackStep) return;
    ::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_),
                      static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }

  support::os::UniqueFd fd_;
  std::shared_ptr<const support::os::UniqueFd> dir_;
  std::optional<std::string> name_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
};

// Holds a download's announced length in the run's reservations.
class Reservation {
 public:
  // total_ is the sum right after this add, including what other downloads had reserved at that
  // moment; reservations made later are not seen by others().
  Reservation(DownloadReservations& reservations, std::uint64_t length)
      : reservations_(reservations), length_(length), total_(reservations.add(length)) {}
  // The length is given back however the attempt ends, so a finished or failed download no longer
  // counts against later checks.
  ~Reservation() { reservations_.remove(length_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // The lengths of the other downloads in progress.
  std::uint64_t others() const { return total_ - length_; }

 private:
  DownloadReservations& reservations_;
  std::uint64_t length_;
  std::uint64_t total_;
};

// Everything one attempt needs, built anew for each attempt and moved to a blocking thread.
struct Attempt {
  fs_utils::RootDir root;
  std::string package_sha256;
  std::shared_ptr<DownloadReservations> reservations;
  std::shared_ptr<const api::Client> client;
  TaskKind task;
  Responder responder;
  std::stop_token stop;
};

// Whole percentages, rounded down: 1 of 3 bytes gives 33, and only the last byte reaches 100. A
// zero announced length counts as done.
double percent_of(std::uint64_t received, std::uint64_t length) {
  if (length == 0) return 100.0;
  return std::floor(static_cast<double>(received) / static_cast<double>(length) * 100.0);
}

// The announced length is all that bounds what a server sends: a length the
// file system cannot hold beside the run's other downloads, with its margin
// kept free, is refused before anything is written.
Result<void, IoError> check_free_space(int dir_fd, std::uint64_t length, std::uint64_t others) {
  auto space = fs_utils::file_system_space(dir_fd);
  if (!space) return support::fail(std::move(space.error()));
  const std::uint64_t margin = support::os::free_space_margin(space->total);
  // free is what remains after the margin, clamped at zero. The second test compares others with
  // free - length rather than adding length and others, so the sum cannot overflow. With 9 GiB
  // free, a length of 5 GiB and others of 3 GiB passes (3 ≤ 4), while others of 5 GiB fails.
  const std::uint64_t free = space->available > margin ? space->available - margin : 0;
  if (length <= free && others <= free - length) return {};
  return support::fail(IoError::custom(
      IoErrorKind::StorageFull,
      fmt::format(kPackageLargerThanFreeSpace, length, others, space->available, margin)));
}

// The failure of the free-space check, shown with its kind as an operating
// system's error is shown with its code.
struct NoRoomForPackage {
  IoError error;
  std::string display() const { return error.debug(); }
  std::string debug() const { return error.debug(); }
};

// One attempt, on a blocking thread: yields the bytes received and stored.
Result<std::uint64_t, ErrorChain> run_attempt(const Attempt& attempt) {
  // The incoming directory and the temporary file are created before the request, so a directory
  // problem fails the attempt without any network traffic.
  auto download_dir = fs_utils::open_dir_all(attempt.root, std::string(kDownloadDirName));
  if (!download_dir) return chained(std::move(download_dir.error()));
  auto incoming = support::os::make_dirs_beneath(download_dir->get(), kIncomingDirName);
  if (!incoming) {
    // The error is tied to the incoming path as shown relative to the root.
    return chained(attempt.root.at(incoming_dir_path({}).string(), std::move(incoming.error())));
  }
  auto file =
      IncomingFile::create(std::make_shared<const support::os::UniqueFd>(std::move(*incoming)));
  if (!file) return chained(std::move(file.error()));

  support::Sha256 hasher;
  std::uint64_t received = 0;
  // The stop token goes with the request, so an engine shutdown fails the transfer and ends the
  // attempt with that error.
  auto package = api::get_package(*attempt.client, attempt.task.url(), attempt.stop);
  if (!package) return chained(std::move(package.error()));
  const std::uint64_t length = package->length;

  const auto report = [&](TaskState state, double percent) {
    attempt.responder.send(
        UpdaterResponse::task_progress(attempt.task, std::move(state), percent, received));
  };
  double last_percent = 0.0;
  // Working at 0 percent is sent before the space check, so even a refused download is shown as
  // started.
  report(TaskState{TaskState::Working{}}, 0.0);
  // The reservation lives until the attempt returns, so it covers the whole body transfer.
  const Reservation reserved(*attempt.reservations, length);
  if (auto room = check_free_space(download_dir->get(), length, reserved.others()); !room) {
    return chained(NoRoomForPackage{std::move(room.error())});
  }
  while (true) {
    auto chunk = package->body.next_chunk();
    if (!chunk) return chained(std::move(chunk.error()));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Bytes are written before they are counted and hashed. A write error ends the attempt, and
    // the temporary file is unlinked when file goes out of scope.
    if (auto written = file->write_all(*chunk); !written)
      return chained(std::move(written.error()));
    received += chunk->size();
    hasher.update(chunk->data(), chunk->size());
    // Fires only for the chunk that crosses half the announced length. With a length of 100 and
    // chunks of 40 and 20, the second chunk gives received 60 and 40 before it, so 120 ≥ 100 and
    // 80 < 100.
    UB_KILL_POINT_IF(
        received < length && 2 * received >= length && 2 * (received - chunk->size()) < length,
        "download_midway");
    const double percent = percent_of(received, length);
    // Progress is sent only when the floored percentage changes, so there is at most one answer
    // per whole-percent step, whatever the chunk size.
    if (percent != last_percent) {
      last_percent = percent;
      report(TaskState{TaskState::Working{}}, percent);
    }
  }

  // Both short and overlong bodies fail here, after the whole body was read.
  if (received != length) {
    return support::fail(ErrorChain::msg(fmt::format(kContentLengthMismatch, length, received)));
  }
  const std::string digest = hasher.finish_hex();
  const std::string& expected = attempt.task.package_sha256();
  // On a mismatch the temporary file is never renamed; it is unlinked when file goes out of scope.
  if (digest != expected) {
    return support::fail(ErrorChain::msg(fmt::format(kSha256Mismatch, expected, digest)));
  }
  if (auto stored = file->persist_as(download_dir->get(), attempt.package_sha256); !stored) {
    return chained(std::move(stored.error()));
  }
  UB_KILL_POINT("download_stored");
  // Complete is sent only after the rename, so a reported completion means the package is at its
  // final name.
  report(TaskState{TaskState::Complete{}}, 100.0);
  return received;
}

// The fields of the metrics record that come from the task.
struct DownloadTarget {
  std::string name;
  Arch arch = Arch::X86;
  HostVersionTriple host_version;
  std::optional<std::uint32_t> module_version;
  std::optional<HostVersionTriple> host_version_from;
  std::optional<std::uint32_t> module_version_from;
};

// Resolves the task URL against the service URL to get its host. If joining fails, the service's
// host is used, and no host at all gives an empty string.
std::string task_host(const api::Url& base_url, const std::string& url) {
  auto resolved = base_url.join(url);
  return (resolved ? resolved->host() : base_url.host()).value_or(std::string());
}

asio::awaitable<support::ChainResult<void>> run_download(support::BlockingPool& pool, TaskKind task,
                                                         DownloadTarget target, Responder responder,
                                                         DownloadContext context) {
  const auto started = std::chrono::steady_clock::now();
  const std::string host = task_host(context.base_url, task.url());

  // Starts as success with 0 bytes; the hash check or the last attempt overwrites it.
  support::ChainResult<std::uint64_t> outcome = 0;
  if (!is_valid_package_sha256(task.package_sha256())) {
    outcome = chained(IoError::custom(
        IoErrorKind::InvalidInput,
        fmt::format("invalid package hash {}", support::debug_str(task.package_sha256()))));
  } else {
    // At most two attempts, each with a fresh temporary file and reservation. Any failure,
    // including a digest mismatch or a stop, starts the second attempt, and the second's result is
    // the one kept.
    for (int attempt_number = 0; attempt_number < 2; ++attempt_number) {
      Attempt attempt{
          context.root, task.package_sha256(), context.reservations, context.client, task,
          responder,    context.stop};
      outcome = co_await support::run_blocking(pool, &run_attempt, std::move(attempt));
      if (outcome) break;
    }
  }

  DownloadMetrics metrics;
  metrics.name_target = std::move(target.name);
  metrics.update_id = context.update_id;
  // Bytes count only on success, and the duration spans both attempts.
  metrics.size_bytes = outcome ? *outcome : 0;
  metrics.duration_ms = duration_ms(started, std::chrono::steady_clock::now());
  metrics.success = outcome.has_value();
  metrics.arch_target = target.arch;
  metrics.host_version_target = target.host_version;
  metrics.module_version_target = target.module_version;
  metrics.host_version_from = target.host_version_from;
  metrics.module_version_from = target.module_version_from;
  metrics.arch_from = context.arch_from;
  metrics.task_host = host;
  // The metrics record is sent for every task, including one refused for its hash, and before any
  // Failed answer.
  responder.send(UpdaterResponse::analytics(UpdaterMetrics{std::move(metrics)}));

  if (!outcome)
    co_return support::fail(report_task_failure(responder, task, std::move(outcome.error())));
  co_return support::ChainResult<void>();
}

}  // namespace

asio::awaitable<support::ChainResult<void>> download_host_package(support::BlockingPool& pool,
                                                                  HostTaskIdentifier task,
                                                                  Responder responder,
                                                                  DownloadContext context) {
  // A host download has no module versions, and its from-version is the host's.
  DownloadTarget target{"host",       task.version.host.arch, task.version.version,
                        std::nullopt, task.from_version,      std::nullopt};
  TaskKind kind{TaskKind::HostDownload{std::move(task)}};
  co_return co_await run_download(pool, std::move(kind), std::move(target), std::move(responder),
                                  std::move(context));
}

asio::awaitable<support::ChainResult<void>> download_module_package(support::BlockingPool& pool,
                                                                    ModuleTaskIdentifier task,
                                                                    Responder responder,
                                                                    DownloadContext context) {
  const HostVersionIdentifier& host = task.version.module.host_version;
  DownloadTarget target{task.version.module.name, host.host.arch, host.version,
                        task.version.version,     std::nullopt,   std::nullopt};
  // Only a module task with a previous version fills the from fields.
  if (task.from_version) {
    target.host_version_from = task.from_version->host_version;
    target.module_version_from = task.from_version->module_version;
  }
  TaskKind kind{TaskKind::ModuleDownload{std::move(task)}};
  co_return co_await run_download(pool, std::move(kind), std::move(target), std::move(responder),
                                  std::move(context));
}

asio::awaitable<support::ChainResult<void>> download_package(support::BlockingPool& pool,
                                                             TaskKind task, Responder responder,
                                                             DownloadContext context) {
  if (auto* host = task.get_if<TaskKind::HostDownload>()) {
    co_return co_await download_host_package(pool, std::move(host->id), std::move(responder),
                                             std::move(context));
  }
  if (auto* module = task.get_if<TaskKind::ModuleDownload>()) {
    co_return co_await download_module_package(pool, std::move(module->id), std::move(responder),
                                               std::move(context));
  }
  // Reached only for a task that is neither download kind.
  support::broken_invariant("invariant: download_package given an install task");
}

}  // namespace updater_client
