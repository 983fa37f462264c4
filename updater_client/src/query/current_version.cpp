/*
 * Answers the current-version query as one database operation. query_current_version sets out the
 * operation: its label, its responder, how errors are answered and that the connection is released
 * before answering. It then hands run_operation a body. run_operation supplies the open database
 * and root to that body, which calls query_installed_versions and turns a success into a
 * VersionInfo response. A failure goes back with its chain for run_operation to answer.
 */
#include "updater_client/src/query/current_version.hpp"

#include <optional>
#include <string>
#include <utility>

#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/query/installed_versions.hpp"

namespace updater_client {

namespace {

asio::awaitable<support::ChainResult<UpdaterResponse>> answer_versions(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, SharedSettings settings,
    std::shared_ptr<const ManifestSlots> slots) {
  auto versions = co_await query_installed_versions(pool, std::move(database), std::move(root),
                                                    std::move(settings), std::move(slots));
  // The failure's chain is passed on untouched; the Wrap answer chosen below is what turns it into
  // the Error response.
  if (!versions) co_return support::fail(std::move(versions.error()));
  co_return UpdaterResponse{UpdaterResponse::VersionInfo{std::move(*versions)}};
}

}  // namespace

asio::awaitable<void> query_current_version(support::BlockingPool& pool, SharedSettings settings,
                                            std::shared_ptr<const ManifestSlots> slots,
                                            Responder respond, std::string database_label) {
  // settings is copied into the operation rather than moved, because the body built next captures
  // it as well.
  Operation operation{.settings = settings,
                      .database_label = std::move(database_label),
                      .responder = std::move(respond),
                      .error_answer = ErrorAnswer::Wrap,
                      .release = ConnectionRelease::BeforeAnswer};
  OperationBody body = [pool = &pool, settings, slots](Database database, fs_utils::RootDir root) {
    return answer_versions(*pool, std::move(database), std::move(root), settings, slots);
  };
  co_await run_operation(std::move(operation), std::move(body));
}

}  // namespace updater_client
