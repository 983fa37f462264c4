#include "updater_client/tests/run_test_support.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "support/asio.hpp"
#include "tests/support/curl_environment.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client::run_test {
namespace {

namespace fs = std::filesystem;
using tests::support::run_to_end;

std::string task_name(const TaskKind& task) {
  std::string name = task.is_download() ? "dl:" : "in:";
  if (const auto* m = task.get_if<TaskKind::ModuleDownload>())
    return name + m->id.version.module.name;
  if (const auto* m = task.get_if<TaskKind::ModuleInstall>())
    return name + m->id.version.module.name;
  return name + "host";
}

std::string ok(bool success) { return success ? "ok" : "failed"; }

asio::awaitable<bool> answered(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace

std::string describe(const UpdaterResponse& response) {
  if (const auto* p = response.get_if<UpdaterResponse::TaskProgress>()) {
    const std::string task = task_name(p->task);
    if (p->state.is<TaskState::Waiting>()) return "wait " + task;
    if (p->state.is<TaskState::Complete>()) return "done " + task;
    if (p->state.is<TaskState::Failed>()) return "fail " + task;
    return "work " + task + " " + std::to_string(static_cast<int>(std::floor(p->percent)));
  }
  if (const auto* a = response.get_if<UpdaterResponse::Analytics>()) {
    const auto& value = a->metrics->value;
    if (const auto* d = std::get_if<DownloadMetrics>(&value))
      return "metrics dl:" + d->name_target + " " + ok(d->success);
    if (const auto* i = std::get_if<InstallMetrics>(&value))
      return "metrics in:" + i->name_target + " " + ok(i->success);
    if (const auto* c = std::get_if<CombinedMetrics>(&value)) return "combined " + ok(c->success);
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

const UpdaterError* final_error(const std::vector<UpdaterResponse>& responses) {
  if (responses.empty()) return nullptr;
  const auto* error = responses.back().get_if<UpdaterResponse::Error>();
  return error ? &error->error : nullptr;
}

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : tests::support::snapshot_tree_with_contents(dir)) {
    if (entry.kind == 'l') {
      out[name + "@"] = entry.data;
    } else if (entry.kind == 'd') {
      out[name + "/"] = "";
    } else {
      out[name] = entry.data;
    }
  }
  return out;
}

void RunTest::SetUp() {
  auto client = api::Client::create();
  ASSERT_TRUE(client) << client.error().debug();
  client_ = std::make_shared<const api::Client>(std::move(*client));
  settings_ = std::make_shared<const BootstrapSettings>(
      BootstrapSettings{root().string(), service_->base_url(), {}, {}, kHost});
}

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

void RunTest::serve(const Manifest& manifest) const {
  release_.write_manifest(manifest_to_json(manifest));
}

std::vector<UpdaterResponse> RunTest::update(UpdateOptions options) {
  struct Answers {
    std::mutex mutex;
    std::vector<UpdaterResponse> responses;
    bool wrong_id = false;
  };
  auto answers = std::make_shared<Answers>();
  auto callback =
      std::make_shared<const ResponseCallback>([answers](request_id id, UpdaterResponse response) {
        std::lock_guard lock(answers->mutex);
        if (id != kRunId) answers->wrong_id = true;
        answers->responses.push_back(std::move(response));
      });
  auto base = api::Url::parse(service_->base_url());
  EXPECT_TRUE(base);
  UpdateRunContext context{
      settings_, client_,           std::move(*base), slots_, Responder{callback, kRunId},
      {},        "update_to_latest"};
  run_to_end(answered(update_to_latest(pool_, std::move(context), std::move(options))));
  std::lock_guard lock(answers->mutex);
  EXPECT_FALSE(answers->wrong_id);
  EXPECT_FALSE(answers->responses.empty());
  if (!answers->responses.empty()) {
    EXPECT_TRUE(answers->responses.back().is_final());
  }
  return answers->responses;
}

std::vector<Host> RunTest::stored_hosts() {
  auto database = run_to_end(open_database(root() / "installer.db", "test", true));
  EXPECT_TRUE(database) << database.error().display();
  if (!database) return {};
  auto hosts = get_hosts(*database, kHost);
  EXPECT_TRUE(hosts) << hosts.error().display();
  return hosts && *hosts ? **hosts : std::vector<Host>{};
}

std::optional<Manifest> RunTest::stored_latest() {
  auto database = run_to_end(open_database(root() / "installer.db", "test", true));
  EXPECT_TRUE(database) << database.error().display();
  if (!database) return std::nullopt;
  auto latest = get_latest_manifest(*database, kHost);
  EXPECT_TRUE(latest) << latest.error().display();
  return latest ? *latest : std::nullopt;
}

std::size_t RunTest::requests_for(std::string_view file) const {
  return service_->requests_for(package_url_path(file)).size();
}

}  // namespace updater_client::run_test
