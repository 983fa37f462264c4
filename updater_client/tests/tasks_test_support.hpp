#pragma once

// What the download and install task tests share: an install root, a release
// directory served by the local update service, a blocking pool, and a
// recorder of every answer a task sends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "tests/update_service/served_release.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/install/download.hpp"
#include "updater_client/src/install/package_install.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_client::tasks_test {

inline constexpr request_id kRequestId = 7;
inline const HostIdentifier kHost{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX,
                                  Arch::X64};

// Every answer, in the order sent, from any thread.
class Recorder {
 public:
  Responder responder();
  std::vector<UpdaterResponse> responses() const;
  // Waits until some answer satisfies `match`; false after 30 seconds.
  bool wait_for(const std::function<bool(const UpdaterResponse&)>& match) const;
  // Every answer carried kRequestId.
  bool ids_match() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<UpdaterResponse> responses;
    bool wrong_id = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A progress answer reduced to what the tests compare.
struct Progress {
  enum class State { Waiting, Working, Complete, Failed };
  State state;
  double percent;
  std::uint64_t bytes_done;
  bool operator==(const Progress&) const = default;
};
void PrintTo(const Progress& progress, std::ostream* out);

std::vector<Progress> progress_of(const std::vector<UpdaterResponse>& responses);
// The metrics records sent.
std::vector<UpdaterMetrics> metrics_of(const std::vector<UpdaterResponse>& responses);
// The error of the last answer when it is Failed.
const UpdaterError* failed_error(const std::vector<UpdaterResponse>& responses);

// Everything below `dir`, relative, directories with a trailing "/".
std::set<std::string> listing(const std::filesystem::path& dir);

using ::tests::support::run_to_end;

// An install root, a release directory and the service that serves it.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override;

  const std::filesystem::path& root() const { return root_.path(); }
  void write_package(std::string_view name, std::string_view bytes) const;
  std::string package_url(std::string_view name) const;
  DownloadContext download_context() const;
  InstallContext install_context() const;
  // Stores `bytes` as the downloaded package download/<sha256 of bytes>.
  std::string store_downloaded(std::string_view bytes) const;

  tests::support::TempDir root_;
  tests::update_service::ServedRelease release_;
  tests::update_service::LocalUpdateService* const service_ = &release_.service();
  std::shared_ptr<const api::Client> client_;
  support::BlockingPool pool_;
  Recorder recorder_;
};

}  // namespace updater_client::tasks_test
