/*
 * Sets a manifest as one operation under run_operation: the database is opened exclusively under
 * the given label for every kind, then a KnownGood manifest is written into it under the host's
 * key, while any other kind goes to its in-memory slot. answer_with turns success into Ok, a
 * failure becomes Other carrying the chain (Wrap), and the connection is released before that
 * answer.
 */
#include "updater_client/src/lib/set_manifests.hpp"

#include <string>
#include <utility>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace {

support::ChainResult<void> store_known_good(const Database& database,
                                            const BootstrapSettings& settings,
                                            const std::optional<Manifest>& manifest) {
  // A known-good manifest cannot be cleared: none fails with kNullKnownGood, while other kinds
  // pass none on to their slot.
  if (!manifest) return support::fail(support::ErrorChain::msg(std::string(kNullKnownGood)));
  return put_manifest(database, known_good_manifest_key(host_key(settings.host)), *manifest);
}

asio::awaitable<support::ChainResult<void>> set_manifest(Database database, SharedSettings settings,
                                                         std::shared_ptr<ManifestSlots> slots,
                                                         std::optional<Manifest> manifest,
                                                         ManifestKind kind) {
  if (kind == ManifestKind::KnownGood) co_return store_known_good(database, *settings, manifest);
  slots->set(kind, std::move(manifest));
  co_return support::ChainResult<void>();
}

}  // namespace

asio::awaitable<void> set_manifests(SharedSettings settings, std::shared_ptr<ManifestSlots> slots,
                                    Responder respond, std::optional<Manifest> manifest,
                                    ManifestKind kind, std::string database_label) {
  Operation operation{.settings = settings,
                      .database_label = std::move(database_label),
                      .responder = std::move(respond),
                      .error_answer = ErrorAnswer::Wrap,
                      .release = ConnectionRelease::BeforeAnswer};
  // The manifest is copied into set_manifest on each call, because the body's call operator is
  // const and cannot move out of its capture.
  OperationBody body = [settings, slots, manifest = std::move(manifest), kind](Database database,
                                                                               fs_utils::RootDir) {
    return answer_with(set_manifest(std::move(database), settings, slots, manifest, kind));
  };
  co_await run_operation(std::move(operation), std::move(body));
}

}  // namespace updater_client
