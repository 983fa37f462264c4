#pragma once

// One unit of work of an update run: a host or module download or install.

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "support/debug_text.hpp"
#include "support/tagged_union.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_client {

// The alternatives of TaskKind, declared before it so that its base can name them.
struct TaskKindAlternatives {
  struct HostDownload {
    HostTaskIdentifier id;
  };
  struct ModuleDownload {
    ModuleTaskIdentifier id;
  };
  struct HostInstall {
    HostTaskIdentifier id;
  };
  struct ModuleInstall {
    ModuleTaskIdentifier id;
  };
};

struct TaskKind
    : TaskKindAlternatives,
      support::TaggedUnion<TaskKindAlternatives::HostDownload, TaskKindAlternatives::ModuleDownload,
                           TaskKindAlternatives::HostInstall, TaskKindAlternatives::ModuleInstall> {
  using TaggedUnion::TaggedUnion;
  bool is_download() const { return is<HostDownload>() || is<ModuleDownload>(); }
  bool is_install() const { return !is_download(); }

  // The package URL of the task's identifier.
  const std::string& url() const;
  const std::string& package_sha256() const;

  // Same variant and same `url`: the identity used when held answers are
  // matched to their tasks. The other members are not compared.
  bool operator==(const TaskKind& other) const {
    return index() == other.index() && url() == other.url();
  }
};

// HostInstall(HostTaskIdentifier { ... }).
support::DebugNode debug_node(const TaskKind& value);

}  // namespace updater_client

// Covers the variant's position and the `url` only, as equality does.
template <>
struct std::hash<updater_client::TaskKind> {
  std::size_t operator()(const updater_client::TaskKind& kind) const noexcept {
    const std::size_t url = std::hash<std::string>{}(kind.url());
    return url ^ (kind.index() + 0x9e3779b97f4a7c15ULL + (url << 6) + (url >> 2));
  }
};
