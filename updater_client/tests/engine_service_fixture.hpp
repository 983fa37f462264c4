#pragma once

// An install root served by the local update service: a host package and
// three module packages ("spell", "dict" and a newer "dict"), an update run
// that installs them, and what the repair and module-install tests look at
// afterwards.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "updater_client/src/install_records.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/tests/served_engine.hpp"

namespace updater_client::testing {

inline constexpr request_id kServiceRequestId = 7;
inline constexpr HostVersionTriple kServedVersion{1, 2, 3};

class ServedRoot : public ServedEngine {
 protected:
  void SetUp() override;

  // Host 1.2.3 with "spell" 4 and "dict" 2, both required unless
  // `required` says otherwise. With `newer_dict`, "dict" is at version 3.
  Manifest manifest(std::vector<std::string> required = {"spell", "dict"},
                    bool newer_dict = false) const;
  // An update run of `manifest` that must succeed; then the downloaded
  // packages are removed (as garbage collection does), and the answers and
  // logged requests are forgotten.
  void install(const Manifest& manifest);

  // An operation run with this context answers as kServiceRequestId and
  // opens the database under `database_label`.
  UpdateRunContext context(std::string database_label = {});
  void store_hosts(const std::vector<Host>& hosts);

  // For each final answer sent so far: whether the state database could be
  // locked by another connection at that moment.
  std::vector<bool> database_free_at_final_answers() const;
  // Forgets the answers and what was seen at them.
  void clear_responses();

  // Requests that reached the service for packages/<name>.
  std::size_t fetched(const std::string& package) const;
  std::size_t packages_fetched() const;

  std::filesystem::path host_dir() const;
  std::filesystem::path module_dir(const std::string& name, std::uint32_t version) const;
  // The tree of the record verifies against its distro manifest.
  bool verifies(const std::filesystem::path& tree,
                const delta_update::SharedManifest& manifest) const;

  std::string host_package_;
  std::string spell_package_;
  std::string dict_package_;
  std::string dict3_package_;

 private:
  struct FreeAtFinal {
    std::mutex mutex;
    std::vector<bool> values;
  };
  std::shared_ptr<FreeAtFinal> free_at_final_ = std::make_shared<FreeAtFinal>();
};

// The module of `host` with this name, or null.
const Module* find_module(const Host& host, const std::string& name);

}  // namespace updater_client::testing
