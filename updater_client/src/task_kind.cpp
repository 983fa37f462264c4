/*
 * Reads the URL and package hash that every task alternative carries, and renders a task as a
 * debug tuple named after its alternative.
 */
#include "updater_client/src/task_kind.hpp"

namespace updater_client {

const std::string& TaskKind::url() const {
  return visit([](const auto& v) -> const std::string& { return v.id.url; });
}

const std::string& TaskKind::package_sha256() const {
  return visit([](const auto& v) -> const std::string& { return v.id.package_sha256; });
}

support::DebugNode debug_node(const TaskKind& value) {
  // Ordered as the alternatives are declared, because value.index() selects the name.
  static constexpr const char* kNames[] = {"HostDownload", "ModuleDownload", "HostInstall",
                                           "ModuleInstall"};
  return std::visit(
      [&](const auto& v) {
        return support::DebugNode::tuple(kNames[value.index()]).push(debug_node(v.id));
      },
      value.value());
}

}  // namespace updater_client
