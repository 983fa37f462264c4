#pragma once

// What the engine's operations run on in the tests that serve a release: an
// install root, a release directory served by the local update service, the
// update service client, settings, manifest slots and a blocking pool, and
// the answers of the operations run with its contexts.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "tests/update_service/served_release.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/settings.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client::testing {

inline const HostIdentifier kServedHost{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX,
                                        Arch::X64};

class ServedEngine : public ::testing::Test {
 protected:
  // The client, and settings of kServedHost at the root against the service.
  void SetUp() override;

  const std::filesystem::path& root() const { return root_.path(); }
  void serve(const Manifest& manifest) const;

  // Sees each answer before it is kept, on the thread that sends it.
  using AnswerHook = std::function<void(const UpdaterResponse&)>;
  // An operation run with this context answers as request `id`, each answer
  // checked to carry it and kept for responses(), and opens the database
  // under `database_label`.
  UpdateRunContext context(request_id id, std::string database_label = {},
                           AnswerHook on_answer = {});
  // The answers so far, and the last of them.
  std::vector<UpdaterResponse> responses() const;
  UpdaterResponse last_response() const;
  void clear_responses();

  // The state database below the root, opened exclusively.
  Database open(std::string label = "test");
  std::vector<Host> stored_hosts();
  std::optional<Manifest> stored_latest();

  tests::support::TempDir root_;
  tests::update_service::ServedRelease release_;
  tests::update_service::LocalUpdateService* const service_ = &release_.service();
  std::shared_ptr<const api::Client> client_;
  SharedSettings settings_;
  std::shared_ptr<ManifestSlots> slots_ = std::make_shared<ManifestSlots>();
  support::BlockingPool pool_;

 private:
  support::ChainResult<Database> opened(std::string label);

  struct Answers {
    std::mutex mutex;
    std::vector<UpdaterResponse> responses;
  };
  // Shared with the callbacks, which may outlive the fixture.
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

// Runs `operation`; true once it has ended.
asio::awaitable<bool> finished(asio::awaitable<void> operation);

}  // namespace updater_client::testing
