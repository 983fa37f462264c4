#pragma once

// What the update run scenarios share: packages published in the served
// release, whole update_to_latest operations driven to their final answer,
// and short texts for the answers they send.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater_client/src/install_records.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/update_manifest.hpp"
#include "updater_client/tests/served_engine.hpp"

namespace updater_client::run_test {

// A response in a few words: "wait <task>", "work <task> <percent>",
// "done <task>", "fail <task>", "metrics <task> ok|failed", "combined ok|failed",
// "manifest", "error" ... where <task> is "dl:" or "in:" and "host" or the
// module's name.
std::string describe(const UpdaterResponse& response);
std::vector<std::string> describe_all(const std::vector<UpdaterResponse>& responses);

// The single CombinedMetrics record of a run's answers.
std::optional<CombinedMetrics> combined_metrics(const std::vector<UpdaterResponse>& responses);
// The InstallMetrics records, in the order sent.
std::vector<InstallMetrics> install_metrics(const std::vector<UpdaterResponse>& responses);
// The error of the final answer when it is Error.
const UpdaterError* final_error(const std::vector<UpdaterResponse>& responses);

class RunTest : public testing::ServedEngine {
 protected:
  // Publishes `bytes` as packages/<file> and describes it.
  HostUpdatePackage host_package(HostVersionTriple version, std::string_view file,
                                 std::string_view bytes) const;
  ModuleUpdatePackage module_package(HostVersionTriple host_version, std::uint32_t module_version,
                                     std::string_view file, std::string_view bytes) const;
  std::string package_url_path(std::string_view file) const;

  // One update_to_latest operation to its final answer: its answers.
  std::vector<UpdaterResponse> update(UpdateOptions options = {});

  // The requests the service logged for packages/<file>.
  std::size_t requests_for(std::string_view file) const;
};

}  // namespace updater_client::run_test
