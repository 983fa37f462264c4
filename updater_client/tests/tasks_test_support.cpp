/*
 * Implements the helpers that the download and install task tests share. A Recorder hands out a
 * responder whose callback appends every answer to a State held through a shared_ptr, so the
 * callback can run on any thread and outlive the Recorder; readers lock the same mutex and wait on
 * its condition variable. Free functions reduce the recorded answers to progress triples, metrics
 * records or the error of a final failure, and list a directory tree. TaskTest creates the API
 * client in SetUp, and its context builders open the install root and point downloads at the local
 * update service.
 */
#include "updater_client/tests/tasks_test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "tests/support/curl_environment.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/install/install_tree.hpp"

namespace updater_client::tasks_test {
// The lambda captures the State by value, so the callback keeps it alive even if the Recorder goes
// first; an answer with an id other than kRequestId is still recorded but sets wrong_id, which
// ids_match reports.
Responder Recorder::responder() {
  std::shared_ptr<State> state = state_;
  ResponseCallback respond = [state](request_id id, UpdaterResponse response) {
    std::lock_guard lock(state->mutex);
    if (id != kRequestId) state->wrong_id = true;
    state->responses.push_back(std::move(response));
    // Wakes every wait_for caller so each one reruns its match over the whole list.
    state->changed.notify_all();
  };
  return Responder{std::make_shared<const ResponseCallback>(std::move(respond)), kRequestId};
}

// Returns a copy made under the lock, so a test can iterate it while a task keeps answering.
std::vector<UpdaterResponse> Recorder::responses() const {
  std::lock_guard lock(state_->mutex);
  return state_->responses;
}

bool Recorder::wait_for(const std::function<bool(const UpdaterResponse&)>& match) const {
  std::unique_lock lock(state_->mutex);
  // The predicate rescans every answer on each wake, so an answer that arrived before the call
  // still counts; the result is the predicate's last value, false once 30 seconds pass without a
  // match.
  return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const auto& response : state_->responses) {
      if (match(response)) return true;
    }
    return false;
  });
}

bool Recorder::ids_match() const {
  std::lock_guard lock(state_->mutex);
  return !state_->wrong_id;
}

void PrintTo(const Progress& progress, std::ostream* out) {
  // Indexed by the enum value, so the names must keep the order of Progress::State.
  static const char* const kNames[] = {"Waiting", "Working", "Complete", "Failed"};
  *out << kNames[static_cast<int>(progress.state)] << " " << progress.percent << " "
       << progress.bytes_done;
}

std::vector<Progress> progress_of(const std::vector<UpdaterResponse>& responses) {
  std::vector<Progress> out;
  for (const auto& response : responses) {
    const auto* progress = response.get_if<UpdaterResponse::TaskProgress>();
    if (!progress) continue;
    // The variant index of the task state is cast straight to Progress::State, so this relies on
    // the alternatives being listed in the order Waiting, Working, Complete, Failed.
    out.push_back({static_cast<Progress::State>(progress->state.index()), progress->percent,
                   progress->bytes_done});
  }
  return out;
}

std::vector<UpdaterMetrics> metrics_of(const std::vector<UpdaterResponse>& responses) {
  std::vector<UpdaterMetrics> out;
  for (const auto& response : responses) {
    if (const auto* analytics = response.get_if<UpdaterResponse::Analytics>()) {
      out.push_back(*analytics->metrics);
    }
  }
  return out;
}

// Looks only at the last answer: if that one is not a Failed progress answer, the result is null
// even when an earlier answer failed. The pointer refers into `responses` and lives only as long
// as that vector does.
const UpdaterError* failed_error(const std::vector<UpdaterResponse>& responses) {
  if (responses.empty()) return nullptr;
  const auto* progress = responses.back().get_if<UpdaterResponse::TaskProgress>();
  if (!progress) return nullptr;
  const auto* failed = progress->state.get_if<TaskState::Failed>();
  return failed ? &failed->error : nullptr;
}

std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& [name, entry] : tests::support::snapshot_tree(dir)) {
    // Kind 'd' marks a directory; the trailing slash keeps a directory "x/" apart from a file "x".
    out.insert(entry.kind == 'd' ? name + "/" : name);
  }
  return out;
}

void TaskTest::SetUp() {
  auto client = api::Client::create();
  ASSERT_TRUE(client) << client.error().debug();
  // Held as a shared const client so that every DownloadContext built later can share it.
  client_ = std::make_shared<const api::Client>(std::move(*client));
}

void TaskTest::write_package(std::string_view name, std::string_view bytes) const {
  release_.write_package(name, bytes);
}

std::string TaskTest::package_url(std::string_view name) const {
  return service_->url(tests::update_service::package_path(name));
}

DownloadContext TaskTest::download_context() const {
  // A bad base URL aborts the process, because ASSERT macros can only be used in functions
  // returning void and this one must return a context.
  auto base = api::Url::parse(service_->base_url());
  if (!base) {
    std::fprintf(stderr, "bad base URL: %s\n", base.error().debug().c_str());
    std::abort();
  }
  // Uses the same update id and architecture as install_context, so what one test downloads and
  // installs agree.
  return DownloadContext{*fs_utils::RootDir::open(root()), client_, std::move(*base), "update-1",
                         Arch::ARM64};
}

InstallContext TaskTest::install_context() const {
  return InstallContext{*fs_utils::RootDir::open(root()), std::make_shared<const StagedTrees>(),
                        "update-1", Arch::ARM64};
}

std::string TaskTest::store_downloaded(std::string_view bytes) const {
  // The file is named by the hex SHA-256 of its bytes; the name is returned so the test can refer
  // to the package.
  const std::string sha = tests::support::sha256_hex(bytes);
  std::filesystem::create_directories(download_dir_path(root()));
  tests::support::write_file(download_dir_path(root()) / sha, bytes);
  return sha;
}

}  // namespace updater_client::tasks_test
