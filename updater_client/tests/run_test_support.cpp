/*
 * Shared helpers for the update-run scenarios. Answers are turned into short text lines that tests
 * compare as vectors, and metrics records and the final error are picked out of a run's answers.
 * Package bytes are published into the served release and described with their sha256 and size.
 * update() drives one update_to_latest operation to its end after clearing earlier answers, so its
 * result holds only that run's answers.
 */
#include "updater_client/tests/run_test_support.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "tests/support/package_description.hpp"
#include "tests/support/run_to_end.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/query/update_run.hpp"

namespace updater_client::run_test {
namespace {

namespace fs = std::filesystem;
using tests::support::run_to_end;

// Every update() run answers as this id, and the callback built by context() checks that each
// answer carries it.
constexpr request_id kRunId = 11;

// The prefix comes from is_download, and any task other than a module download or install is named
// host. For example, a module download of "spell" gives "dl:spell", and a host install gives
// "in:host".
std::string task_name(const TaskKind& task) {
  std::string name = task.is_download() ? "dl:" : "in:";
  if (const auto* m = task.get_if<TaskKind::ModuleDownload>())
    return name + m->id.version.module.name;
  if (const auto* m = task.get_if<TaskKind::ModuleInstall>())
    return name + m->id.version.module.name;
  return name + "host";
}

std::string ok(bool success) { return success ? "ok" : "failed"; }

}  // namespace

std::string describe(const UpdaterResponse& response) {
  if (const auto* p = response.get_if<UpdaterResponse::TaskProgress>()) {
    const std::string task = task_name(p->task);
    if (p->state.is<TaskState::Waiting>()) return "wait " + task;
    if (p->state.is<TaskState::Complete>()) return "done " + task;
    if (p->state.is<TaskState::Failed>()) return "fail " + task;
    // The percent is floored, so 42.9 gives "work dl:host 42".
    return "work " + task + " " + std::to_string(static_cast<int>(std::floor(p->percent)));
  }
  if (const auto* a = response.get_if<UpdaterResponse::Analytics>()) {
    const auto& value = a->metrics->value;
    if (const auto* d = std::get_if<DownloadMetrics>(&value))
      return "metrics dl:" + d->name_target + " " + ok(d->success);
    if (const auto* i = std::get_if<InstallMetrics>(&value))
      return "metrics in:" + i->name_target + " " + ok(i->success);
    if (const auto* c = std::get_if<CombinedMetrics>(&value)) return "combined " + ok(c->success);
    // Metrics kinds other than download, install and combined fall back to a bare "metrics".
    return "metrics";
  }
  if (response.is<UpdaterResponse::ManifestInfo>()) return "manifest";
  if (response.is<UpdaterResponse::Error>()) return "error";
  return "other";
}

std::vector<std::string> describe_all(const std::vector<UpdaterResponse>& responses) {
  std::vector<std::string> out;
  for (const auto& response : responses) out.push_back(describe(response));
  return out;
}

// A second CombinedMetrics record fails the test, and the later one is the one returned. No record
// gives nullopt.
std::optional<CombinedMetrics> combined_metrics(const std::vector<UpdaterResponse>& responses) {
  std::optional<CombinedMetrics> found;
  for (const auto& response : responses) {
    const auto* a = response.get_if<UpdaterResponse::Analytics>();
    if (!a) continue;
    if (const auto* c = std::get_if<CombinedMetrics>(&a->metrics->value)) {
      EXPECT_FALSE(found) << "a second CombinedMetrics record";
      found = *c;
    }
  }
  return found;
}

std::vector<InstallMetrics> install_metrics(const std::vector<UpdaterResponse>& responses) {
  std::vector<InstallMetrics> out;
  for (const auto& response : responses) {
    const auto* a = response.get_if<UpdaterResponse::Analytics>();
    if (!a) continue;
    if (const auto* i = std::get_if<InstallMetrics>(&a->metrics->value)) out.push_back(*i);
  }
  return out;
}

// Null when there are no answers or the last one is not an Error.
const UpdaterError* final_error(const std::vector<UpdaterResponse>& responses) {
  if (responses.empty()) return nullptr;
  const auto* error = responses.back().get_if<UpdaterResponse::Error>();
  return error ? &error->error : nullptr;
}

// The URL comes from publishing the bytes. The hash and size are computed from the same bytes, so
// the description matches what is served.
HostUpdatePackage RunTest::host_package(HostVersionTriple version, std::string_view file,
                                        std::string_view bytes) const {
  auto url = release_.write_package(file, bytes);
  return HostUpdatePackage{version, tests::support::sha256_hex(bytes), bytes.size(),
                           std::move(url)};
}

ModuleUpdatePackage RunTest::module_package(HostVersionTriple host_version,
                                            std::uint32_t module_version, std::string_view file,
                                            std::string_view bytes) const {
  auto url = release_.write_package(file, bytes);
  return ModuleUpdatePackage{host_version, module_version, tests::support::sha256_hex(bytes),
                             bytes.size(), std::move(url)};
}

std::string RunTest::package_url_path(std::string_view file) const {
  return tests::update_service::package_path(file);
}

// Expects at least one answer and a final last answer, yet returns the answers even when those
// checks fail, so callers can still compare them.
std::vector<UpdaterResponse> RunTest::update(UpdateOptions options) {
  clear_responses();
  run_to_end(testing::finished(
      update_to_latest(pool_, context(kRunId, "update_to_latest"), std::move(options))));
  const std::vector<UpdaterResponse> answers = responses();
  EXPECT_FALSE(answers.empty());
  if (!answers.empty()) {
    EXPECT_TRUE(answers.back().is_final());
  }
  return answers;
}

// Counts the requests logged for the package path that package_url_path builds for `file`.
std::size_t RunTest::requests_for(std::string_view file) const {
  return service_->requests_for(package_url_path(file)).size();
}

}  // namespace updater_client::run_test
