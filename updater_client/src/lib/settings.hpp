#pragma once

// The engine's configuration: the BootstrapSettings built by the program,
// shared read-only by the loop and every operation task.

#include <filesystem>

#include "updater_client/src/settings.hpp"

namespace updater_client {

// root_path / "installer.db".
std::filesystem::path database_path(const BootstrapSettings& settings);

}  // namespace updater_client
