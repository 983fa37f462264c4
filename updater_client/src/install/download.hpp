#pragma once

// Package downloads: one package file fetched from its URL and streamed into
// a file of its own in download/incoming while its length and SHA-256 are
// checked, then fsync'd and renamed to download/<sha256>, where the install
// tasks read it (and later runs reuse it without hashing it again). Up to two
// attempts; one DownloadMetrics record per task.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "support/error_chain.hpp"
#include "support/result.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responder.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/task_kind.hpp"

namespace updater_client {

// Ends a failed task: the cause becomes an UpdaterError (the one it holds,
// else Other carrying it), which the Failed answer (percent 0, 0 bytes) and
// the returned TaskFailed share.
support::ErrorChain report_task_failure(const Responder& responder, const TaskKind& task,
                                        support::ErrorChain cause);

// Formats of the two checks of a finished body.
inline constexpr std::string_view kContentLengthMismatch =
    "Content length was {} but only transferred {} bytes";
inline constexpr std::string_view kSha256Mismatch =
    "SHA256 mismatch for downloaded package: expected {}, got {}";
// An announced length over the free space (StorageFull): the length, the
// bytes that the run's other downloads announced, the bytes free and the
// margin kept free.
inline constexpr std::string_view kPackageLargerThanFreeSpace =
    "the package announces {} bytes, the downloads running beside it {} bytes, but only {} "
    "bytes are free for downloads and {} of them stay free";

// The announced lengths of a run's downloads in progress, counted together
// against the free space.
class DownloadReservations {
 public:
  // Adds `length`; yields the total with it.
  std::uint64_t add(std::uint64_t length);
  void remove(std::uint64_t length);

 private:
  std::atomic<std::uint64_t> total_{0};
};

// What every download of a run shares.
struct DownloadContext {
  fs_utils::RootDir root;
  std::shared_ptr<const api::Client> client;
  // The update service's URL; package URLs are resolved against it only for
  // the metrics' `task_host`.
  api::Url base_url;
  std::string update_id;
  Arch arch_from = Arch::X86;
  // Makes a transfer in progress fail (the engine shutting down).
  std::stop_token stop{};
  std::shared_ptr<DownloadReservations> reservations = std::make_shared<DownloadReservations>();
};

// The attempts run on `pool`, which must outlive the task; answers are sent
// from its threads and from the awaiting coroutine's. A package hash that is
// not 64 lower-case hexadecimal digits is refused before any request. Each
// ends in success or a chain holding UpdaterError TaskFailed with the task.
asio::awaitable<support::ChainResult<void>> download_host_package(support::BlockingPool& pool,
                                                                  HostTaskIdentifier task,
                                                                  Responder responder,
                                                                  DownloadContext context);
asio::awaitable<support::ChainResult<void>> download_module_package(support::BlockingPool& pool,
                                                                    ModuleTaskIdentifier task,
                                                                    Responder responder,
                                                                    DownloadContext context);
// One of the two by the task's kind; an install task here is a broken
// invariant.
asio::awaitable<support::ChainResult<void>> download_package(support::BlockingPool& pool,
                                                             TaskKind task, Responder responder,
                                                             DownloadContext context);

}  // namespace updater_client
