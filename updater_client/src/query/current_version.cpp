#include "updater_client/src/query/current_version.hpp"

#include <optional>
#include <string>
#include <utility>

#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/query/installed_versions.hpp"

namespace updater_client {

namespace {

asio::awaitable<DbResult<HostCurrentVersions>> open_and_query(
    support::BlockingPool& pool, SharedSettings settings,
    std::shared_ptr<const ManifestSlots> slots, std::string database_label) {
  auto database = co_await open_operation_database(settings, std::move(database_label));
  if (!database) co_return support::fail(std::move(database.error()));
  co_return co_await query_installed_versions(pool, std::move(*database), std::move(settings),
                                              std::move(slots));
}

}  // namespace

asio::awaitable<void> query_current_version(support::BlockingPool& pool, SharedSettings settings,
                                            std::shared_ptr<const ManifestSlots> slots,
                                            Responder respond, std::string database_label) {
  // Every copy of the connection lives in the awaited frames, so the
  // database is released once the query has returned.
  auto versions = co_await open_and_query(pool, std::move(settings), std::move(slots),
                                          std::move(database_label));
  if (!versions) {
    respond.send(error_response(std::move(versions.error()), ErrorAnswer::Wrap));
    co_return;
  }
  respond.send({UpdaterResponse::VersionInfo{std::move(*versions)}});
}

}  // namespace updater_client
