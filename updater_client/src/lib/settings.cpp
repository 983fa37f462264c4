/*
 * Builds the state database's path by joining root_path with kDatabaseFileName.
 */
#include "updater_client/src/lib/settings.hpp"

#include "updater_client/src/install/install_tree.hpp"

namespace updater_client {

std::filesystem::path database_path(const BootstrapSettings& settings) {
  return std::filesystem::path(settings.root_path) / kDatabaseFileName;
}

}  // namespace updater_client
