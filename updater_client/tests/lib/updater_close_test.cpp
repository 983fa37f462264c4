// Closing the engine while an operation waits on the update service: the
// transfer is abandoned, the join does not wait for the server, and nothing
// more is answered.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <variant>

#include "updater_client/src/lib/updater.hpp"
#include "updater_client/tests/engine_service_fixture.hpp"
#include "updater_client/tests/engine_test_support.hpp"

namespace updater_client::testing {
namespace {

using tests::update_service::Fault;
using tests::update_service::kManifestPath;
using tests::update_service::package_path;

constexpr request_id kUpdate = 1;

class EngineClose : public ServedRoot {
 protected:
  // Closes the engine and joins it. Should the join still wait after a
  // generous grace period (a hang guard, not a measure of speed), `gate` is
  // opened to free it and false is returned.
  bool close_and_join(UpdaterHandle& engine, const std::string& gate) {
    engine.close();
    auto joined = std::async(std::launch::async, [&engine] { engine.join(); });
    const bool freed_itself =
        joined.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!freed_itself) service_->open_gate(gate);
    joined.wait();
    return freed_itself;
  }

  AnswerLog log_;
};

TEST_F(EngineClose, AManifestRequestWithoutDeadlineIsAbandoned) {
  serve(manifest());
  service_->set_fault(std::string(kManifestPath), Fault{.gate = "manifest"});
  UpdaterHandle engine = start_updater(settings_, log_.callback());
  send_request(engine, {UpdaterRequest::UpdateToLatest{}}, kUpdate);
  ASSERT_TRUE(service_->wait_at_gate("manifest", 1));

  EXPECT_TRUE(close_and_join(engine, "manifest"));
  EXPECT_TRUE(log_.answers_for(kUpdate).empty());
}

bool is_host_download(const TaskKind& task) { return task.is<TaskKind::HostDownload>(); }

TEST_F(EngineClose, ADownloadStopsAtItsNextChunkAndAnswersNoMore) {
  serve(manifest());
  service_->set_fault(package_path("host.pkg"),
                      Fault{.gate = "body", .gate_after = host_package_.size() / 2});
  UpdaterHandle engine = start_updater(settings_, log_.callback());
  send_request(engine, {UpdaterRequest::UpdateToLatest{}}, kUpdate);
  ASSERT_TRUE(service_->wait_at_gate("body", 1));

  EXPECT_TRUE(close_and_join(engine, "body"));
  // The module downloads may have ended meanwhile; the held host download
  // neither completes, nor fails, nor gets its metrics, and the update has
  // no final answer.
  for (const Answer& answer : log_.answers_for(kUpdate)) {
    const UpdaterResponse& response = answer.response;
    if (const auto* progress = response.get_if<UpdaterResponse::TaskProgress>()) {
      if (is_host_download(progress->task)) {
        EXPECT_TRUE(progress->state.is<TaskState::Waiting>() ||
                    progress->state.is<TaskState::Working>())
            << debug_node(response).render();
      }
    } else if (const auto* analytics = response.get_if<UpdaterResponse::Analytics>()) {
      const auto* download = std::get_if<DownloadMetrics>(&analytics->metrics->value);
      EXPECT_FALSE(download && download->name_target == "host") << debug_node(response).render();
      EXPECT_FALSE(std::holds_alternative<CombinedMetrics>(analytics->metrics->value));
    } else {
      ADD_FAILURE() << "a final answer after the engine closed: " << debug_node(response).render();
    }
  }
}

}  // namespace
}  // namespace updater_client::testing
