#include "updater_client/src/lib/operation_database.hpp"

#include <utility>
#include <variant>

namespace updater_client {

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
  std::optional<std::string> operator()(const UpdaterRequest::Ping&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::string> database_label(const UpdaterRequest& request) {
  return request.visit(LabelOf{});
}

asio::awaitable<DbResult<Database>> open_operation_database(SharedSettings settings,
                                                            std::string label) {
  co_return co_await open_database(database_path(*settings), std::move(label), true);
}

}  // namespace updater_client
