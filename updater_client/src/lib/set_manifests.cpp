#include "updater_client/src/lib/set_manifests.hpp"

#include <string>
#include <utility>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace {

DbResult<void> store_known_good(const Database& database, const BootstrapSettings& settings,
                                const std::optional<Manifest>& manifest) {
  if (!manifest) return support::fail(support::ErrorChain::msg(std::string(kNullKnownGood)));
  return put_manifest(database, known_good_manifest_key(host_key(settings.host)), *manifest);
}

asio::awaitable<DbResult<void>> open_and_set(SharedSettings settings,
                                             std::shared_ptr<ManifestSlots> slots,
                                             std::optional<Manifest> manifest, ManifestKind kind,
                                             std::string database_label) {
  auto database = co_await open_operation_database(settings, std::move(database_label));
  if (!database) co_return support::fail(std::move(database.error()));
  if (kind == ManifestKind::KnownGood) co_return store_known_good(*database, *settings, manifest);
  slots->set(kind, std::move(manifest));
  co_return DbResult<void>();
}

}  // namespace

asio::awaitable<void> set_manifests(SharedSettings settings, std::shared_ptr<ManifestSlots> slots,
                                    Responder respond, std::optional<Manifest> manifest,
                                    ManifestKind kind, std::string database_label) {
  // The connection lives in the awaited frame only: released before the answer.
  auto done = co_await open_and_set(std::move(settings), std::move(slots), std::move(manifest),
                                    kind, std::move(database_label));
  if (!done) {
    respond.send(error_response(std::move(done.error()), ErrorAnswer::Wrap));
    co_return;
  }
  respond.send({UpdaterResponse::Ok{}});
}

}  // namespace updater_client
