#pragma once

// The settings type, kept with the updater's types so that the engine and
// the program (src/main/settings.hpp) share it.

#include <memory>
#include <optional>
#include <string>

#include "updater_client/src/identifiers.hpp"

namespace updater_client {

// The installer's and the update engine's configuration. Built once at
// start-up and shared read-only between threads.
struct BootstrapSettings {
  std::string root_path;
  std::string repository_url;
  std::optional<std::string> transition_flag_dir;
  std::optional<std::string> platform_version;
  HostIdentifier host;

  bool operator==(const BootstrapSettings&) const = default;
};

using SharedSettings = std::shared_ptr<const BootstrapSettings>;

}  // namespace updater_client
