// How an installation run acts on each answer of the engine: the next
// request, a progress report, its result, or a broken invariant.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/install/install_run.hpp"
#include "src/tests/progress_test_tasks.hpp"

namespace updater_bootstrap {
namespace {

using updater_client::HostCurrentVersions;
using updater_client::HostVersionTriple;
using updater_client::request_id;
using updater_client::UpdaterError;
using updater_client::UpdaterMetrics;
using updater_client::UpdaterRequest;
using updater_client::UpdaterResponse;

// Keeps every summary in the order given, so tests can compare the exact sequence of reports.
class RecordingSink final : public ProgressSink {
 public:
  void report(ProgressSummary summary) override { reports.push_back(std::move(summary)); }
  std::vector<ProgressSummary> reports;
};

// One request the run handed to its send callback, together with its id.
struct SentRequest {
  UpdaterRequest request;
  request_id id;
};

UpdaterResponse error_answer() {
  // The error text carries a non-ASCII character.
  return {UpdaterResponse::Error{UpdaterError::inconsistent_installer_state("state \u00e9")}};
}

UpdaterResponse analytics_answer() {
  return UpdaterResponse::analytics(
      UpdaterMetrics{updater_client::TransitionStatus{"id", "status"}});
}

UpdaterResponse version_answer(HostVersionTriple version) {
  HostCurrentVersions versions;
  versions.current_host = version;
  return {UpdaterResponse::VersionInfo{std::move(versions)}};
}

UpdaterResponse progress_answer(double percent) {
  // Only the percent varies between calls; the task and the other arguments stay fixed.
  return UpdaterResponse::task_progress(tests::host_task(tests::Part::Download, 1),
                                        {updater_client::TaskState::Working{}}, percent, 10);
}

class InstallAnswersTest : public ::testing::Test {
 protected:
  std::optional<InstallResult> handle(UpdaterResponse response, request_id id) {
    return handle_answer(run_, std::move(response), id);
  }

  // The one request sent since the last call, as its diagnostic form and id.
  std::optional<std::pair<std::string, request_id>> take_sent() {
    // More than one request per answer fails the test; the front one is still returned.
    EXPECT_LE(sent_->size(), 1u);
    if (sent_->empty()) return std::nullopt;
    auto only = std::make_pair(updater_client::debug_node(sent_->front().request).render(),
                               sent_->front().id);
    sent_->clear();
    return only;
  }

  // Shared, so the send callback captured by run_ writes into the same vector the test reads and
  // keeps it alive.
  std::shared_ptr<std::vector<SentRequest>> sent_ = std::make_shared<std::vector<SentRequest>>();
  RecordingSink sink_;
  // Members are initialised in declaration order, so sent_ and sink_ exist before run_ is built
  // from them.
  InstallRunState run_{[sent = sent_](UpdaterRequest request, request_id id) {
                         sent->push_back({std::move(request), id});
                       },
                       sink_, ProgressTracker{}, install_options()};
};

TEST_F(InstallAnswersTest, TheRunsOptions) {
  const updater_client::UpdateOptions options = install_options();
  // The run uses the defaults except that it skips optional updates and streams install progress.
  EXPECT_EQ(options.manifest_timeout_ms, std::nullopt);
  EXPECT_TRUE(options.force_modules.empty());
  EXPECT_FALSE(options.force_host);
  EXPECT_FALSE(options.force_all_modules);
  EXPECT_TRUE(options.skip_optional_update);
  EXPECT_TRUE(options.stream_install_progress);
}

// Each answer that moves the run on sends the next request with its fixed
// id; requests that carry options carry the run's.
TEST_F(InstallAnswersTest, AnswersThatSendTheNextRequest) {
  const std::string options = updater_client::debug_node(install_options()).render();
  struct Case {
    request_id id;
    UpdaterResponse response;
    std::string request;
    request_id next_id;
  };
  // The ids trace the sequence: an answer to request 1 sends request 2 (UpdateToLatest), and an
  // answer to request 3 sends request 4 (QueryCurrentVersion), whether that answer is an error or
  // Ok.
  const std::vector<Case> cases = {
      {1, {UpdaterResponse::UpdatePlan{}}, "UpdateToLatest(Some(" + options + "))", 2},
      {3, error_answer(), "QueryCurrentVersion", 4},
      {3, {UpdaterResponse::Ok{}}, "QueryCurrentVersion", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(updater_client::debug_node(c.response).render());
    EXPECT_EQ(handle(c.response, c.id), std::nullopt);
    EXPECT_EQ(take_sent(), std::make_pair(c.request, c.next_id));
  }
  // None of these answers produces a progress report.
  EXPECT_TRUE(sink_.reports.empty());
}

TEST_F(InstallAnswersTest, TheUpdatesFinalAnswerReportsDoneAndCollectsGarbage) {
  // ManifestInfo answering request 2 ends the update: one Done report, then request 3,
  // CollectGarbage.
  EXPECT_EQ(handle({UpdaterResponse::ManifestInfo{}}, 2), std::nullopt);
  EXPECT_EQ(take_sent(), std::make_pair(std::string("CollectGarbage"), request_id{3}));
  ASSERT_EQ(sink_.reports.size(), 1u);
  EXPECT_EQ(sink_.reports[0],
            (ProgressSummary{"Installing updates\u2026", std::nullopt, ProgressPhase::Done}));
}

TEST_F(InstallAnswersTest, ProgressIsFoldedIntoOneReportEach) {
  // Both reports show 50 percent downloaded, so the later 20 does not lower the shown value.
  EXPECT_EQ(handle(progress_answer(50), 2), std::nullopt);
  EXPECT_EQ(handle(progress_answer(20), 2), std::nullopt);
  EXPECT_EQ(take_sent(), std::nullopt);
  const ProgressSummary expected{"Downloading update 1 of 1\u2026", ProgressPercentages{50, 0},
                                 ProgressPhase::Downloading};
  EXPECT_EQ(sink_.reports, (std::vector<ProgressSummary>{expected, expected}));
}

TEST_F(InstallAnswersTest, AFailedTasksStateIsOnlyProgress) {
  const UpdaterResponse failed = UpdaterResponse::task_progress(
      tests::host_task(tests::Part::Download, 1),
      {updater_client::TaskState::Failed{UpdaterError::no_current_version()}}, 0, 0);
  // A task reported as Failed is only another progress report: the run neither ends nor sends a
  // request.
  EXPECT_EQ(handle(failed, 2), std::nullopt);
  EXPECT_EQ(sink_.reports.size(), 1u);
  EXPECT_EQ(take_sent(), std::nullopt);
}

// The failure text is the error's diagnostic form.
TEST_F(InstallAnswersTest, ErrorAnswersOfTheOtherRequestsEndTheRun) {
  const UpdaterResponse error = error_answer();
  const std::string diagnostic = error.get_if<UpdaterResponse::Error>()->error.debug();
  // An error answering request 1, 2 or 4 ends the run with its diagnostic text, while an error
  // answering request 3 moves the run on, as tested above.
  for (request_id id : {1, 2, 4}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(handle(error, id), std::optional<InstallResult>(support::fail(diagnostic)));
  }
  EXPECT_EQ(take_sent(), std::nullopt);
  EXPECT_TRUE(sink_.reports.empty());
}

TEST_F(InstallAnswersTest, TheCurrentVersionEndsTheRunWithItsHost) {
  // The answer to request 4 ends the run with the host's version as the result.
  EXPECT_EQ(handle(version_answer({1, 4, 2}), 4),
            std::optional<InstallResult>(HostVersionTriple{1, 4, 2}));
  EXPECT_EQ(take_sent(), std::nullopt);
}

TEST_F(InstallAnswersTest, AnalyticsChangeNothingWhateverTheirId) {
  // Analytics are accepted under any id, even ids no request uses, and they neither report nor
  // send anything.
  for (request_id id : {0, 1, 2, 3, 4, 5, 99}) {
    EXPECT_EQ(handle(analytics_answer(), id), std::nullopt);
  }
  EXPECT_EQ(take_sent(), std::nullopt);
  EXPECT_TRUE(sink_.reports.empty());
}

using InstallAnswersDeathTest = InstallAnswersTest;

TEST_F(InstallAnswersDeathTest, AnUnknownIdIsABrokenInvariant) {
  // The threadsafe style re-executes the test binary for each death check instead of forking the
  // current process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ids 0 and 5 match none of the run's requests, so even an answer that is otherwise valid aborts
  // with this message.
  EXPECT_DEATH(handle({UpdaterResponse::Ok{}}, 5),
               "response with id 5 that does not match a request!\n");
  EXPECT_DEATH(handle(version_answer({1, 0, 0}), 0),
               "response with id 0 that does not match a request!\n");
}

TEST_F(InstallAnswersDeathTest, AnAnswerItsRequestCannotHaveIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Progress answering request 2 and Ok answering request 3 are accepted above; the same answers
  // to other requests, and ManifestInfo to 3 or UpdatePlan to 4, abort with the answer's
  // diagnostic form.
  EXPECT_DEATH(handle(progress_answer(5), 1), "invalid response: TaskProgress\\(HostDownload");
  EXPECT_DEATH(handle(progress_answer(5), 3), "invalid response: TaskProgress\\(HostDownload");
  EXPECT_DEATH(handle({UpdaterResponse::Ok{}}, 1), "invalid response: Ok\n");
  EXPECT_DEATH(handle({UpdaterResponse::ManifestInfo{}}, 3), "invalid response: ManifestInfo");
  EXPECT_DEATH(handle({UpdaterResponse::UpdatePlan{}}, 4), "invalid response: UpdatePlan");
  EXPECT_DEATH(handle({UpdaterResponse::Ok{}}, 2), "invalid response: Ok\n");
}

TEST_F(InstallAnswersDeathTest, AnswersThatEndBeforeTheRunIsOverAreABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Drives answer_requests over a real channel: one analytics answer is queued, then the sender is
  // destroyed so the receiver finds the channel closed.
  auto receive_until_the_end = [this] {
    auto channel = make_response_channel();
    // An answer that does not end the run, then no engine any more.
    channel.first.send({analytics_answer(), kQueryUpdatePlanId});
    { const ResponseSender gone = std::move(channel.first); }
    asio::io_context io;
    // The coroutine runs inside io.run, so the abort on the closed channel happens within this
    // call.
    asio::co_spawn(io, answer_requests(channel.second, run_), asio::detached);
    io.run();
  };
  // The caret requires the message at the very start of the death output.
  EXPECT_DEATH(receive_until_the_end(),
               "^updater response channel closed before installation completed\n");
}

}  // namespace
}  // namespace updater_bootstrap
