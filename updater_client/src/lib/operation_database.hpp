#pragma once

// The labels under which the engine's operations open the state database,
// the exclusive open they all begin with (every operation but ping), and
// run_operation, the one way an operation opens, runs and answers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/error_chain.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_client {

inline constexpr std::string_view kQueryUpdatePlanLabel = "query_update_plan";
inline constexpr std::string_view kQueryCurrentVersionLabel = "query_current_version";
inline constexpr std::string_view kUpdateToLatestLabel = "update_to_latest";
inline constexpr std::string_view kRepairLabel = "repair";
inline constexpr std::string_view kCollectGarbageLabel = "collect_garbage";
inline constexpr std::string_view kSetManifestsLabel = "set_manifests";

// "install_module(" + the module name + ")".
std::string install_module_label(std::string_view module_name);

// The label of the request's operation; none for Ping, which opens nothing.
std::optional<std::string> database_label(const UpdaterRequest& request);

// Opens the state database below `root` exclusively under `label`, waiting
// as long as another connection holds it. SQLite opens it by name: the
// root's path as the kernel names the open directory, so that neither a
// link on the way to the root nor one at "installer.db" is followed there.
asio::awaitable<support::ChainResult<Database>> open_operation_database(fs_utils::RootDir root,
                                                                        std::string label);

// When an operation's connection is closed: before its final answer is
// sent, so that a request sent on that answer finds the database free, or
// only after it.
enum class ConnectionRelease { BeforeAnswer, AfterAnswer };

// What run_operation needs to know of one operation; each operation states
// every field.
struct Operation {
  SharedSettings settings;
  std::string database_label;
  Responder responder;
  ErrorAnswer error_answer;
  ConnectionRelease release;
};

// Every step of an operation on its open connection and its install root,
// ending in the final answer or the failure.
using OperationBody = std::function<asio::awaitable<support::ChainResult<UpdaterResponse>>(
    Database, fs_utils::RootDir)>;

// Opens the install root once, and the database below it exclusively under
// the operation's label, runs `body` on both and sends the one final answer:
// the body's, or the Error answer of a failure to open either or of the
// body's failure. The
// connection is closed before or after that answer as the operation says.
asio::awaitable<void> run_operation(Operation operation, OperationBody body);

// A step's success as an operation's answer: Ok for a step without a value,
// else the value itself (an alternative of UpdaterResponse).
template <class T>
asio::awaitable<support::ChainResult<UpdaterResponse>> answer_with(
    asio::awaitable<support::ChainResult<T>> step) {
  auto done = co_await std::move(step);
  if (!done) co_return support::fail(std::move(done.error()));
  if constexpr (std::is_void_v<T>) {
    co_return UpdaterResponse{UpdaterResponse::Ok{}};
  } else {
    co_return UpdaterResponse{std::move(*done)};
  }
}

}  // namespace updater_client
