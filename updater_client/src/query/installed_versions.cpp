/*
 * Works out which host version and which module versions count as installed now.
 * query_installed_versions first reconciles the host directories with the database. It then reads
 * the last stored manifest for the configured host and finds the host record whose version equals
 * that manifest's host version. On the blocking pool it checks that this host's tree is present,
 * and current_modules_of derives the module versions. The running and pinned manifests are copied
 * from a single snapshot call on the slots.
 */
#include "updater_client/src/query/installed_versions.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater_client/src/error.hpp"
#include "updater_client/src/install/plan.hpp"
#include "updater_client/src/install/reconcile.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace {

using support::ErrorChain;

support::unexpected<ErrorChain> no_current_version() {
  return support::fail(ErrorChain::from(UpdaterError::no_current_version()));
}

// Every stored host version is listed in record order, so the message shows what was found in
// place of the expected version.
ErrorChain mismatch(const HostVersionTriple& expected, const std::vector<Host>& hosts) {
  support::DebugNode versions = support::DebugNode::list();
  for (const Host& host : hosts) versions.add(debug_node(host.host_version.version));
  return ErrorChain::msg(
      fmt::format("Mismatch between last update ({}) and current install state (host versions: "
                  "{}).",
                  debug_string(expected), versions.render()));
}

// A name maps to the version the last update installed when such a record
// exists, otherwise to the highest installed version.
std::map<std::string, std::uint32_t> current_modules_of(const Host& host, const Manifest& last) {
  std::map<std::string, std::uint32_t> current;
  for (const Module& module : host.modules) {
    if (module.install_state != InstallState::Installed) continue;
    const std::string& name = module.module_version.module.name;
    const std::uint32_t version = module.module_version.version;
    // First pass: the highest Installed version per name. try_emplace keeps the first version
    // seen, and a later one replaces it only when larger, so Installed 2 and 5 of one name give 5.
    auto [entry, inserted] = current.try_emplace(name, version);
    if (!inserted && version > entry->second) entry->second = version;
  }
  // Second pass: a name is overridden by the version the last manifest describes, but only when
  // that exact version is Installed. With 2 and 5 installed and the manifest naming 2, the name
  // maps to 2. Names the manifest does not describe keep their highest version.
  for (const Module& module : host.modules) {
    if (module.install_state != InstallState::Installed) continue;
    const std::string& name = module.module_version.module.name;
    const auto described = last.host_updates.modules.find(name);
    if (described == last.host_updates.modules.end()) continue;
    if (module.module_version.version == described->second.full.module_version) {
      current[name] = module.module_version.version;
    }
  }
  return current;
}

}  // namespace

asio::awaitable<support::ChainResult<HostCurrentVersions>> query_installed_versions(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, SharedSettings settings,
    std::shared_ptr<const ManifestSlots> slots) {
  auto reconciled = co_await reconcile_host_dirs(pool, root, settings->host, database);
  if (!reconciled) co_return support::fail(std::move(reconciled.error()));

  auto last = get_latest_manifest(database, settings->host);
  if (!last) co_return support::fail(std::move(last.error()));
  // The read succeeded but found no manifest, which is answered as NoCurrentVersion rather than as
  // a read failure.
  if (!*last) co_return no_current_version();
  Manifest& last_update = **last;

  auto stored = get_hosts(database, settings->host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  // Absent host state reads as an empty list, which then fails the search below with the mismatch
  // message.
  const std::vector<Host> hosts = std::move(*stored).value_or(std::vector<Host>());

  const HostVersionTriple& expected = last_update.host_updates.full.host_version;
  const Host* current = nullptr;
  for (const Host& host : hosts) {
    if (host.host_version.version == expected) {
      current = &host;
      break;
    }
  }
  if (current == nullptr) co_return support::fail(mismatch(expected, hosts));

  // The presence check touches the file system, so it runs on the blocking pool. The pool's own
  // failure and a missing tree are handled as separate outcomes.
  auto present = co_await support::run_blocking(pool, host_tree_present, root, *current);
  if (!present) co_return support::fail(ErrorChain::from(std::move(present.error())));
  if (!*present) co_return no_current_version();

  std::map<std::string, std::uint32_t> modules = current_modules_of(*current, last_update);
  ManifestSlots::Snapshot in_memory = slots->snapshot();
  co_return HostCurrentVersions{
      .current_host = current->host_version.version,
      .current_modules = std::move(modules),
      .last_successful_update = std::move(last_update),
      .running_update = std::move(in_memory.running_update),
      .pinned_update = std::move(in_memory.pinned_update),
  };
}

}  // namespace updater_client
