#include "updater_client/src/install/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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
#include "support/os/file_io.hpp"
#include "support/sha256.hpp"
#include "updater_client/src/api/package_request.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/metrics.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::ErrorChain;
using support::IoError;
using support::IoErrorKind;
using support::Result;

ErrorChain report_task_failure(const Responder& responder, const TaskKind& task, ErrorChain cause) {
  auto error = std::make_shared<const UpdaterError>(updater_error_from_chain(std::move(cause)));
  responder.send(UpdaterResponse::task_progress(
      task, TaskState{TaskState::Failed{UpdaterError::task_failed(task, error)}}, 0.0, 0));
  return ErrorChain::from(UpdaterError::task_failed(task, std::move(error)));
}

namespace {

template <class E>
support::unexpected<ErrorChain> chained(E error) {
  return support::fail(ErrorChain::from(std::move(error)));
}

// The temporary file of one attempt: created exclusively under a random name,
// removed again unless it was renamed into place.
class IncomingFile {
 public:
  static Result<IncomingFile, IoError> create(const fs::path& dir) {
    std::string name = (dir / "package-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return support::fail(IoError::last_os_error());
    return IncomingFile(fd, fs::path(std::move(name)));
  }

  IncomingFile(IncomingFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        path_(std::exchange(other.path_, std::nullopt)),
        written_(other.written_),
        writeback_from_(other.writeback_from_) {}
  IncomingFile& operator=(IncomingFile&&) = delete;
  ~IncomingFile() {
    fd_.reset();
    if (path_) ::unlink(path_->c_str());
  }

  Result<void, IoError> write_all(std::span<const char> data) {
    if (auto written = support::os::write_all(fd_.get(), data.data(), data.size()); !written) {
      return written;
    }
    written_ += data.size();
    start_writeback();
    return {};
  }

  // The contents reach the disk before the file gets its final name, since
  // later runs trust a stored package without hashing it again.
  Result<void, IoError> persist_as(const fs::path& destination) {
    if (auto synced = support::os::fsync_fd(fd_.get()); !synced) return synced;
    if (auto closed = support::os::close_checked(std::move(fd_)); !closed) return closed;
    if (auto renamed = fs_utils::rename_path(*path_, destination); !renamed) return renamed;
    path_.reset();
    return {};
  }

 private:
  IncomingFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  // Starts writing back what has arrived, a few MiB at a time, so that the
  // fsync before the rename finds little left to write. Only a hint: the
  // fsync reports every write error.
  void start_writeback() {
    constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
    if (written_ - writeback_from_ < kWritebackStep) return;
    ::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_),
                      static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }

  support::os::UniqueFd fd_;
  std::optional<fs::path> path_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
};

struct Attempt {
  fs::path incoming_dir;
  fs::path final_path;
  std::shared_ptr<const api::Client> client;
  TaskKind task;
  Responder responder;
  std::stop_token stop;
};

double percent_of(std::uint64_t received, std::uint64_t length) {
  if (length == 0) return 100.0;
  return std::floor(static_cast<double>(received) / static_cast<double>(length) * 100.0);
}

// The announced length is all that bounds what a server sends: a length the
// file system cannot hold is refused before anything is written.
Result<void, IoError> check_free_space(const fs::path& dir, std::uint64_t length) {
  auto available = fs_utils::available_bytes(dir);
  if (!available) return support::fail(std::move(available.error()));
  if (length <= *available) return {};
  return support::fail(IoError::custom(
      IoErrorKind::StorageFull, fmt::format(kPackageLargerThanFreeSpace, length, *available)));
}

// One attempt, on a blocking thread: yields the bytes received and stored.
Result<std::uint64_t, ErrorChain> run_attempt(const Attempt& attempt) {
  if (auto made = fs_utils::create_dir_all(attempt.incoming_dir); !made) {
    return chained(std::move(made.error()));
  }
  auto file = IncomingFile::create(attempt.incoming_dir);
  if (!file) return chained(std::move(file.error()));

  support::Sha256 hasher;
  std::uint64_t received = 0;
  auto package = api::get_package(*attempt.client, attempt.task.url(), attempt.stop);
  if (!package) return chained(std::move(package.error()));
  const std::uint64_t length = package->length;

  const auto report = [&](TaskState state, double percent) {
    attempt.responder.send(
        UpdaterResponse::task_progress(attempt.task, std::move(state), percent, received));
  };
  double last_percent = 0.0;
  report(TaskState{TaskState::Working{}}, 0.0);
  if (auto room = check_free_space(attempt.incoming_dir, length); !room) {
    return chained(std::move(room.error()));
  }
  while (true) {
    auto chunk = package->body.next_chunk();
    if (!chunk) return chained(std::move(chunk.error()));
    if (chunk->empty()) break;
    if (auto written = file->write_all(*chunk); !written)
      return chained(std::move(written.error()));
    received += chunk->size();
    hasher.update(chunk->data(), chunk->size());
    UB_KILL_POINT_IF(
        received < length && 2 * received >= length && 2 * (received - chunk->size()) < length,
        "download_midway");
    const double percent = percent_of(received, length);
    if (percent != last_percent) {
      last_percent = percent;
      report(TaskState{TaskState::Working{}}, percent);
    }
  }

  if (received != length) {
    return support::fail(ErrorChain::msg(fmt::format(kContentLengthMismatch, length, received)));
  }
  const std::string digest = hasher.finish_hex();
  const std::string& expected = attempt.task.package_sha256();
  if (digest != expected) {
    return support::fail(ErrorChain::msg(fmt::format(kSha256Mismatch, expected, digest)));
  }
  if (auto stored = file->persist_as(attempt.final_path); !stored) {
    return chained(std::move(stored.error()));
  }
  UB_KILL_POINT("download_stored");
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

std::string task_host(const api::Url& base_url, const std::string& url) {
  auto resolved = base_url.join(url);
  return (resolved ? resolved->host() : base_url.host()).value_or(std::string());
}

asio::awaitable<support::ChainResult<void>> run_download(support::BlockingPool& pool, TaskKind task,
                                                         DownloadTarget target, Responder responder,
                                                         DownloadContext context) {
  const auto started = std::chrono::steady_clock::now();
  const std::string host = task_host(context.base_url, task.url());

  support::ChainResult<std::uint64_t> outcome = 0;
  const std::optional<fs::path> final_path = package_path(context.root, task.package_sha256());
  if (!final_path) {
    outcome = chained(IoError::custom(
        IoErrorKind::InvalidInput,
        fmt::format("invalid package hash {}", support::debug_str(task.package_sha256()))));
  } else {
    for (int attempt_number = 0; attempt_number < 2; ++attempt_number) {
      Attempt attempt{incoming_dir_path(context.root),
                      *final_path,
                      context.client,
                      task,
                      responder,
                      context.stop};
      outcome = co_await support::run_blocking(pool, &run_attempt, std::move(attempt));
      if (outcome) break;
    }
  }

  DownloadMetrics metrics;
  metrics.name_target = std::move(target.name);
  metrics.update_id = context.update_id;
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
  support::broken_invariant("invariant: download_package given an install task");
}

}  // namespace updater_client
