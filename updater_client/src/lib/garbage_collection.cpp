/*
 * Runs one garbage-collection pass over the install root and the state database. collect_garbage
 * wraps run_collection in an operation that opens the database under its label and releases it
 * before answering. run_collection gathers the referenced host and module versions from several
 * sources: reconciliation, the in-memory running and pinned manifests, the latest stored manifest,
 * the newest Installed host and the release read. It then sweeps everything else, removes the
 * download directory, writes the pruned host list back and compacts the database. On platform WIN
 * it finishes with run_transition, which retires x86 records and trees and reports a
 * TransitionStatus analytics record.
 */
#include "updater_client/src/lib/garbage_collection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "fs_utils/src/file_steps.hpp"
#include "support/kill_point.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/install/execute.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install/reconcile.hpp"
#include "updater_client/src/lib/gc_sweep.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/lib/releases.hpp"
#include "updater_client/src/metrics.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace {

using std::filesystem::path;

// Analytics go through the same responder as the final answer, tagged with the run's update id.
void send_transition_status(const Responder& respond, std::string update_id, std::string status) {
  auto metrics = std::make_shared<const UpdaterMetrics>(
      UpdaterMetrics{TransitionStatus{std::move(update_id), std::move(status)}});
  respond.send({UpdaterResponse::Analytics{std::move(metrics)}});
}

// With no configured flag directory there is no flag to check or remove.
std::optional<path> transition_flag_path(const BootstrapSettings& settings) {
  if (!settings.transition_flag_dir) return std::nullopt;
  return path(*settings.transition_flag_dir) / kTransitionFlagName;
}

// Only existence matters: any stat failure counts as no flag.
bool transition_flag_exists(const BootstrapSettings& settings) {
  auto flag = transition_flag_path(settings);
  struct stat st;
  return flag && ::stat(flag->c_str(), &st) == 0;
}

// Marks, stores the marked records under `host`, then removes. The removals
// only shrink the list; the caller stores the result.
asio::awaitable<support::ChainResult<std::vector<Host>>> sweep(
    support::BlockingPool& pool, fs_utils::RootDir root, Database database, HostIdentifier host,
    std::vector<Host> hosts, ReferencedModules referenced_modules,
    HostVersionSet referenced_hosts) {
  SweepRemovals removals;
  mark_host_sweep(hosts, referenced_modules, referenced_hosts, removals);
  mark_module_sweep(hosts, referenced_modules, removals);
  // With nothing marked the records are unchanged, so the write is skipped; a failed write ends
  // the sweep before any directory is touched.
  if (!removals.empty()) {
    auto marked = put_hosts(database, host, hosts);
    if (!marked) co_return support::fail(std::move(marked.error()));
  }
  UB_KILL_POINT("gc_marked");
  // Hosts go before modules. A marked host contributes no modules, since mark_host_sweep clears
  // them and mark_module_sweep skips hosts that are not Installed.
  hosts = co_await sweep_host_dirs(pool, root, std::move(hosts), std::move(removals.hosts));
  co_return co_await sweep_module_dirs(pool, std::move(root), std::move(hosts),
                                       std::move(removals.modules));
}

// An absent stored host list reads as no hosts.
std::vector<Host> or_empty(std::optional<std::vector<Host>> hosts) {
  return hosts ? std::move(*hosts) : std::vector<Host>();
}

// Retires the x86 records of an x64 Windows install. It returns early, sending no status and
// keeping the flag, while an x86 host version not Installed for the own host is the running or
// released version. Otherwise it removes the flag, reports success and sweeps the x86 hosts.
asio::awaitable<support::ChainResult<void>> run_transition(
    support::BlockingPool& pool, SharedSettings shared_settings,
    std::shared_ptr<const ManifestSlots> shared_slots, Responder respond, Database database,
    std::string update_id, fs_utils::RootDir root) {
  const BootstrapSettings& settings = *shared_settings;
  const ManifestSlots& slots = *shared_slots;
  bool flag_existed = transition_flag_exists(settings);
  // Only x64 can transition; on any other architecture the blocked status is sent only when a flag
  // is present.
  if (settings.host.arch != Arch::X64) {
    if (flag_existed) send_transition_status(respond, update_id, std::string(kTransitionBlocked));
    co_return support::ChainResult<void>();
  }
  // The same identifier with only the architecture changed, so the x86 records are read, swept and
  // deleted under their own key.
  HostIdentifier x86_host = settings.host;
  x86_host.arch = Arch::X86;
  auto x86_read = get_hosts(database, x86_host);
  if (!x86_read) co_return support::fail(std::move(x86_read.error()));
  auto own_read = get_hosts(database, settings.host);
  if (!own_read) co_return support::fail(std::move(own_read.error()));
  std::vector<Host> x86_hosts = or_empty(std::move(*x86_read));
  std::vector<Host> own_hosts = or_empty(std::move(*own_read));
  // The own host's Installed versions. An x86 version also Installed here never blocks the
  // transition, and its x86 directories are kept by the sweep below.
  HostVersionSet installed;
  for (const auto& host : own_hosts)
    if (host.install_state == InstallState::Installed) installed.insert(host.host_version.version);

  std::optional<HostVersionTriple> running;
  if (auto snapshot = slots.snapshot(); snapshot.running_update)
    running = snapshot.running_update->host_updates.full.host_version;
  auto released = co_await read_releases(pool, settings, root);
  for (const auto& host : x86_hosts) {
    const auto& version = host.host_version.version;
    if (installed.contains(version)) continue;
    // These compare an optional with a value, so an absent running or released version matches
    // nothing. Example: x86 holds V1, x64 has no Installed V1, and V1 is running; the transition
    // returns with nothing changed.
    if (version == running || version == released) co_return support::ChainResult<void>();
  }

  // The unlink result is ignored; a flag that was never there changes nothing.
  if (auto flag = transition_flag_path(settings)) ::unlink(flag->c_str());
  send_transition_status(respond, update_id,
                         transition_success_text(flag_existed, !x86_hosts.empty()));
  // With no x86 records there is nothing to sweep or delete, but the success status has already
  // gone out.
  if (x86_hosts.empty()) co_return support::ChainResult<void>();

  // The sweep compares these entries with x86 hosts by host version. An Installed x86 host at a
  // version named by the own latest manifest or an in-memory manifest keeps its directories; so
  // does any x86 host at a version Installed for x64.
  ReferencedModules referenced;
  auto latest = get_latest_manifest(database, settings.host);
  if (!latest) co_return support::fail(std::move(latest.error()));
  if (*latest) collect_manifest_versions(referenced, **latest);
  for (const auto& host : own_hosts)
    if (installed.contains(host.host_version.version))
      collect_host_module_versions(referenced, host);
  // A fresh snapshot is taken because the slots can have changed during the awaits since the first
  // one.
  auto snapshot = slots.snapshot();
  if (snapshot.running_update) collect_manifest_versions(referenced, *snapshot.running_update);
  if (snapshot.pinned_update) collect_manifest_versions(referenced, *snapshot.pinned_update);

  // The swept list is discarded: the whole x86 host record and its latest manifest are deleted
  // below, so only the directory removals matter.
  auto swept = co_await sweep(pool, root, database, x86_host, std::move(x86_hosts),
                              std::move(referenced), std::move(installed));
  if (!swept) co_return support::fail(std::move(swept.error()));
  std::string x86_key = host_key(x86_host);
  auto deleted = delete_value(database.lock(), x86_key);
  if (!deleted) co_return support::fail(std::move(deleted.error()));
  auto deleted_latest = delete_latest_manifest(database.lock(), x86_key);
  if (!deleted_latest) co_return support::fail(std::move(deleted_latest.error()));
  co_return support::ChainResult<void>();
}

}  // namespace

std::string transition_success_text(bool flag_existed, bool x86_hosts_found) {
  return fmt::format("Success: Transition flag: {}, x86 metadata: {}", flag_existed,
                     x86_hosts_found);
}

asio::awaitable<support::ChainResult<void>> run_collection(
    support::BlockingPool& pool, SharedSettings settings,
    std::shared_ptr<const ManifestSlots> slots, Responder respond, Database database,
    fs_utils::RootDir root) {
  // Read before anything changes; only the transition status at the end uses it.
  std::string update_id = run_update_id(database);

  // Versions that reconciliation publishes are kept outright, and all their Installed modules are
  // kept below.
  auto published = co_await reconcile_host_dirs(pool, root, settings->host, database);
  if (!published) co_return support::fail(std::move(published.error()));
  HostVersionSet referenced_hosts = *published;
  ReferencedModules referenced_modules;

  // The running manifest protects its host version directly. The pinned one acts only through its
  // module entry, which keeps its host only while that host is Installed.
  auto snapshot = slots->snapshot();
  if (snapshot.running_update) {
    collect_manifest_versions(referenced_modules, *snapshot.running_update);
    referenced_hosts.insert(snapshot.running_update->host_updates.full.host_version);
  }
  if (snapshot.pinned_update)
    collect_manifest_versions(referenced_modules, *snapshot.pinned_update);

  // Read failures of the manifest and the host state end the operation:
  // collecting without them would remove what they refer to.
  auto latest = get_latest_manifest(database, settings->host);
  // A failure here ends the collection before anything is marked or removed.
  if (!latest) co_return support::fail(std::move(latest.error()));
  if (*latest) collect_manifest_versions(referenced_modules, **latest);
  auto read = get_hosts(database, settings->host);
  if (!read) co_return support::fail(std::move(read.error()));
  std::vector<Host> hosts = or_empty(std::move(*read));

  // The any_of guard makes sure an Installed host exists before the newest Installed version is
  // looked up.
  if (std::any_of(hosts.begin(), hosts.end(),
                  [](const Host& host) { return host.install_state == InstallState::Installed; }))
    referenced_hosts.insert(max_installed_host_version(hosts, HostVersionTriple{}));
  if (auto released = co_await read_releases(pool, *settings, root))
    referenced_hosts.insert(*released);

  // A host's own Installed modules become its entry when reconciliation published it, or when it
  // is referenced and nothing else gave it an entry. Example: released version V has no manifest
  // entry, so all its Installed modules are kept. Were V the latest manifest's version, only that
  // manifest's module versions would be kept.
  for (const auto& host : hosts) {
    const auto& version = host.host_version.version;
    if (published->contains(version) ||
        (referenced_hosts.contains(version) && !referenced_modules.contains(version)))
      collect_host_module_versions(referenced_modules, host);
  }

  auto swept = co_await sweep(pool, root, database, settings->host, std::move(hosts),
                              std::move(referenced_modules), std::move(referenced_hosts));
  if (!swept) co_return support::fail(std::move(swept.error()));
  // Removing the download directory is best-effort; a failure is ignored and does not stop the
  // write below.
  const auto removed =
      co_await fs_utils::remove_dir_all_async(pool, root, std::string(kDownloadDirName));
  support::ignore_error(removed, "every collection removes the download folder again");
  UB_KILL_POINT("gc_download_removed");
  // Records whose directories are gone are left out; records still PendingDelete are stored for a
  // later run.
  auto written = put_hosts(database, settings->host, *swept);
  if (!written) co_return support::fail(std::move(written.error()));
  // Compaction follows the write, so a compaction failure fails the operation with the sweep
  // already stored.
  auto compacted = vacuum(database.lock());
  if (!compacted) co_return support::fail(std::move(compacted.error()));
  // On WIN the transition's result becomes the collection's result.
  if (settings->host.platform == Platform::WIN)
    co_return co_await run_transition(pool, std::move(settings), std::move(slots),
                                      std::move(respond), std::move(database), std::move(update_id),
                                      std::move(root));
  co_return support::ChainResult<void>();
}

asio::awaitable<void> collect_garbage(support::BlockingPool& pool, SharedSettings settings,
                                      std::shared_ptr<const ManifestSlots> slots, Responder respond,
                                      std::string database_label) {
  // Released before the answer, so that the installation run's next request
  // does not find the database held.
  Operation operation{.settings = settings,
                      .database_label = std::move(database_label),
                      .responder = respond,
                      .error_answer = ErrorAnswer::Wrap,
                      .release = ConnectionRelease::BeforeAnswer};
  // The pool is captured by pointer, so it must outlive the operation; the settings, slots and
  // responder are copied into the body.
  OperationBody body = [pool = &pool, settings, slots, respond](Database database,
                                                                fs_utils::RootDir root) {
    return answer_with(
        run_collection(*pool, settings, slots, respond, std::move(database), std::move(root)));
  };
  co_await run_operation(std::move(operation), std::move(body));
}

}  // namespace updater_client
