/*
 * Makes the host directories agree with the stored records in three passes. reconcile_one first
 * settles each Installed or staging-complete host's staging tree and checks its published path.
 * Next, if any record had staging_complete, record_published marks those hosts Installed and
 * writes the state in one transaction. Last, every Installed host's staging marker is removed.
 * Records are written only after all disk work has succeeded. HostVersionTripleHash lets the
 * versions that are published or confirmed go into an unordered set.
 */
#include "updater_client/src/install/reconcile.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "fs_utils/src/file_steps.hpp"
#include "support/kill_point.hpp"
#include "updater_client/src/db/transaction.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::chained;
using support::ErrorChain;

// Combines the three parts in order with a fixed constant and shifts, so permuted triples such as
// (1,2,3) and (3,2,1) usually hash apart.
std::size_t HostVersionTripleHash::operator()(const HostVersionTriple& version) const noexcept {
  std::size_t hash = std::hash<std::uint32_t>{}(version.first);
  for (const std::uint32_t part : {version.second, version.third}) {
    hash ^= std::hash<std::uint32_t>{}(part) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

namespace {

// Moves a staging tree into place. The staged files are flushed first, so a
// published tree is never a rename ahead of its contents.
asio::awaitable<support::ChainResult<void>> publish(support::BlockingPool& pool,
                                                    fs_utils::RootDir root, std::string staging,
                                                    std::string published) {
  auto flushed = co_await fs_utils::sync_filesystem_async(pool, root, staging);
  if (!flushed) co_return chained(std::move(flushed.error()));
  auto moved =
      co_await fs_utils::publish_staging(pool, root, std::move(staging), std::move(published));
  if (!moved) co_return chained(std::move(moved.error()));
  UB_KILL_POINT("publish_renamed");
  co_return support::ChainResult<void>();
}

// One host that is Installed or staging complete; yields whether its
// version belongs in the result.
asio::awaitable<support::ChainResult<bool>> reconcile_one(support::BlockingPool& pool,
                                                          fs_utils::RootDir root, Host host) {
  const HostVersionTriple version = host.host_version.version;
  const std::string staging = installing_dir_name(version);
  const std::string published = host_dir_name(version);
  // Stays false for an Installed host that has no staging tree and no staging_complete flag. Its
  // tree is already in place and is not reported.
  bool in_result = false;

  auto staging_exists = co_await fs_utils::try_exists_async(pool, root, staging);
  if (!staging_exists) co_return chained(std::move(staging_exists.error()));
  if (*staging_exists) {
    auto published_exists = co_await fs_utils::try_exists_async(pool, root, published);
    if (!published_exists) co_return chained(std::move(published_exists.error()));
    // With no published tree, the staged tree is simply moved into place.
    if (!*published_exists) {
      auto moved = co_await publish(pool, root, staging, published);
      if (!moved) co_return support::fail(std::move(moved.error()));
      in_result = true;
    } else if (!host.staging_complete || host.install_state != InstallState::PendingInstall) {
      // The published tree of an Installed host wins over a leftover staging tree.
      auto removed = co_await fs_utils::remove_dir_all_async(pool, root, staging);
      if (!removed) co_return chained(std::move(removed.error()));
    } else {
      // The published tree is removed first, so the staged tree of a complete PendingInstall takes
      // over its name.
      auto removed = co_await fs_utils::remove_dir_all_async(pool, root, published);
      if (!removed) co_return chained(std::move(removed.error()));
      auto moved = co_await publish(pool, root, staging, published);
      if (!moved) co_return support::fail(std::move(moved.error()));
      in_result = true;
    }
    // Fsyncs the root so that the rename or removal is durable before any record changes.
    auto synced = co_await fs_utils::sync_dir(pool, root, "");
    if (!synced) co_return support::fail(std::move(synced.error()));
  }

  // A staging-complete host must end with a directory at its published name, whether it was
  // published just now or earlier. Anything else fails before the records are written.
  if (host.staging_complete) {
    auto is_dir = co_await fs_utils::is_directory_async(pool, root, published);
    if (!is_dir) co_return chained(std::move(is_dir.error()));
    if (!*is_dir) co_return support::fail(ErrorChain::msg(std::string(kPublishedNotDirectory)));
    in_result = true;
  }
  co_return in_result;
}

support::ChainResult<void> record_published(const Database& database, const HostIdentifier& host,
                                            std::vector<Host>& hosts) {
  // Updates `hosts` in place as well as in the database, because the marker pass in
  // reconcile_host_dirs reads the new Installed states from it.
  auto transaction = begin_transaction(database);
  if (!transaction) return support::fail(std::move(transaction.error()));
  for (Host& record : hosts) {
    if (!record.staging_complete) continue;
    record.staging_complete = false;
    record.install_state = InstallState::Installed;
  }
  if (auto written = put_hosts(database, host, hosts); !written) return written;
  return commit_transaction(*transaction);
}

// Marker removal and the fsync after it never fail the operation.
asio::awaitable<void> remove_marker(support::BlockingPool& pool, fs_utils::RootDir root,
                                    std::string published) {
  // A failed removal skips the directory fsync. Only a successful removal is flushed.
  auto removed = co_await fs_utils::remove_file_async(
      pool, root, (fs::path(published) / kStagingMarkerName).string());
  if (!removed) co_return;
  UB_KILL_POINT("marker_removed");
  (void)co_await fs_utils::sync_dir(pool, std::move(root), std::move(published));
}

}  // namespace

asio::awaitable<support::ChainResult<HostVersionSet>> reconcile_host_dirs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostIdentifier host, Database database) {
  auto stored = get_hosts(database, host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  // An absent host state behaves as an empty one: nothing is reconciled and nothing is written.
  std::vector<Host> hosts = stored->value_or(std::vector<Host>());

  HostVersionSet result;
  bool any_staging_complete = false;
  for (const Host& record : hosts) {
    any_staging_complete = any_staging_complete || record.staging_complete;
    if (record.install_state != InstallState::Installed && !record.staging_complete) continue;
    auto reconciled = co_await reconcile_one(pool, root, record);
    if (!reconciled) co_return support::fail(std::move(reconciled.error()));
    if (*reconciled) result.insert(record.host_version.version);
  }

  // Written only when some record changes state, so a state that is already settled is not
  // rewritten.
  if (any_staging_complete) {
    if (auto recorded = record_published(database, host, hosts); !recorded) {
      co_return support::fail(std::move(recorded.error()));
    }
  }

  // Runs after the commit, so a published tree keeps its marker until its host is durably recorded
  // Installed.
  for (const Host& record : hosts) {
    if (record.install_state != InstallState::Installed) continue;
    co_await remove_marker(pool, root, host_dir_name(record.host_version.version));
  }
  co_return result;
}

}  // namespace updater_client
