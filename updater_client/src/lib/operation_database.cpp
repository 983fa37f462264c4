/*
 * Names the database label each request opens under and runs an operation body on an opened
 * database. database_label gives each request kind a fixed label, gives an install a label built
 * from the module name, and gives ping none. run_operation opens the root directory and the
 * database under that label and passes both to the body. It then sends either the body's answer or
 * an error response built in the operation's ErrorAnswer mode. The release mode decides whether a
 * copy of the connection stays alive until after that answer is sent.
 */
#include "updater_client/src/lib/operation_database.hpp"

#include <utility>

#include <variant>
#include "updater_client/src/install/install_tree.hpp"

namespace updater_client {

// Example: module name "core" gives "install_module(core)", so installs of different modules open
// under different labels.
std::string install_module_label(std::string_view module_name) {
  std::string label = "install_module(";
  label.append(module_name).append(")");
  return label;
}

namespace {

struct LabelOf {
  std::optional<std::string> operator()(const UpdaterRequest::QueryUpdatePlan&) const {
    return std::string(kQueryUpdatePlanLabel);
  }
  std::optional<std::string> operator()(const UpdaterRequest::QueryCurrentVersion&) const {
    return std::string(kQueryCurrentVersionLabel);
  }
  std::optional<std::string> operator()(const UpdaterRequest::UpdateToLatest&) const {
    return std::string(kUpdateToLatestLabel);
  }
  std::optional<std::string> operator()(const UpdaterRequest::InstallModule& v) const {
    return install_module_label(v.name);
  }
  std::optional<std::string> operator()(const UpdaterRequest::Repair&) const {
    return std::string(kRepairLabel);
  }
  std::optional<std::string> operator()(const UpdaterRequest::CollectGarbage&) const {
    return std::string(kCollectGarbageLabel);
  }
  std::optional<std::string> operator()(const UpdaterRequest::SetManifests&) const {
    return std::string(kSetManifestsLabel);
  }
  // Ping opens no database, so it has no label.
  std::optional<std::string> operator()(const UpdaterRequest::Ping&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::string> database_label(const UpdaterRequest& request) {
  return request.visit(LabelOf{});
}

asio::awaitable<support::ChainResult<Database>> open_operation_database(fs_utils::RootDir root,
                                                                        std::string label) {
  auto resolved = root.resolved_path();
  // A root that cannot be resolved fails before any open is tried.
  if (!resolved) co_return support::fail(support::ErrorChain::from(std::move(resolved.error())));
  co_return co_await open_database(*resolved / kDatabaseFileName, std::move(label), true);
}

namespace {

struct OperationOutcome {
  support::ChainResult<UpdaterResponse> answer;
  // The connection, kept only when it is released after the answer.
  std::optional<Database> kept;
};

asio::awaitable<OperationOutcome> open_and_run(SharedSettings settings, std::string label,
                                               ConnectionRelease release, OperationBody body) {
  auto root = fs_utils::RootDir::open(settings->root_path);
  if (!root) {
    // Open failures become the outcome's answer with no connection kept, so run_operation sends
    // them as error responses just like body failures.
    co_return OperationOutcome{support::fail(support::ErrorChain::from(std::move(root.error()))),
                               {}};
  }
  auto database = co_await open_operation_database(*root, std::move(label));
  if (!database) co_return OperationOutcome{support::fail(std::move(database.error())), {}};
  std::optional<Database> kept;
  // With AfterAnswer this copy lives in the outcome until run_operation ends, after the send. With
  // BeforeAnswer the only copy is moved into the body.
  if (release == ConnectionRelease::AfterAnswer) kept = *database;
  auto answer = co_await body(std::move(*database), std::move(*root));
  co_return OperationOutcome{std::move(answer), std::move(kept)};
}

}  // namespace

asio::awaitable<void> run_operation(Operation operation, OperationBody body) {
  // Apart from `kept`, every copy of the connection lives in the awaited
  // frames, which are gone once open_and_run has returned.
  auto outcome =
      co_await open_and_run(std::move(operation.settings), std::move(operation.database_label),
                            operation.release, std::move(body));
  if (!outcome.answer) {
    operation.responder.send(
        error_response(std::move(outcome.answer.error()), operation.error_answer));
    co_return;
  }
  operation.responder.send(std::move(*outcome.answer));
}

}  // namespace updater_client
