/*
 * Checks when the database connection is released relative to the final answer. ServedRoot
 * records, for each final answer, whether the database was free at that moment. collect and
 * free_at_answer clear earlier responses first, so that record holds only the run under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_to_end.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/lib/garbage_collection.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/tests/engine_service_fixture.hpp"

namespace updater_client {
namespace {

using testing::finished;
using tests::support::run_to_end;

// Garbage collection closes its connection before it answers, so that the
// installation run's next request finds the database free.
class GcAnswer : public testing::ServedRoot {
 protected:
  // Exactly one final answer is expected, and the database must be free when it is sent.
  UpdaterResponse collect() {
    clear_responses();
    auto run = context();
    run_to_end(finished(
        collect_garbage(pool_, run.settings, run.slots, run.responder, "collect_garbage")));
    EXPECT_EQ(database_free_at_final_answers(), std::vector<bool>{true});
    return last_response();
  }
};

TEST_F(GcAnswer, OkComesAfterTheConnectionIsClosed) {
  install(manifest());
  const UpdaterResponse answer = collect();
  EXPECT_NE(answer.get_if<UpdaterResponse::Ok>(), nullptr);
  EXPECT_EQ(stored_hosts().size(), 1u);
}

TEST_F(GcAnswer, AnErrorComesAfterTheConnectionIsClosedToo) {
  install(manifest());
  {
    // The scoped Database closes before collect runs, so collection can open it; the corrupt host
    // row then makes it answer Error.
    Database database = open();
    ASSERT_TRUE(put_value(database.lock(), host_key(settings_->host), "not json"));
  }
  const UpdaterResponse answer = collect();
  EXPECT_NE(answer.get_if<UpdaterResponse::Error>(), nullptr);
}

// A body that ignores its database and root and answers Ok, so only the release order is under
// test.
asio::awaitable<support::ChainResult<UpdaterResponse>> answer_ok(Database, fs_utils::RootDir) {
  co_return UpdaterResponse{UpdaterResponse::Ok{}};
}

// The release an operation states is the one its final answer sees.
class RunOperation : public testing::ServedRoot {
 protected:
  std::vector<bool> free_at_answer(ConnectionRelease release) {
    clear_responses();
    auto run = context();
    Operation operation{.settings = run.settings,
                        .database_label = "run_operation",
                        .responder = run.responder,
                        .error_answer = ErrorAnswer::Wrap,
                        .release = release};
    OperationBody body = &answer_ok;
    run_to_end(finished(run_operation(std::move(operation), std::move(body))));
    EXPECT_NE(last_response().get_if<UpdaterResponse::Ok>(), nullptr);
    return database_free_at_final_answers();
  }
};

TEST_F(RunOperation, BeforeAnswerClosesTheConnectionFirst) {
  EXPECT_EQ(free_at_answer(ConnectionRelease::BeforeAnswer), std::vector<bool>{true});
}

// With AfterAnswer the connection is still open at the moment Ok is sent.
TEST_F(RunOperation, AfterAnswerStillHoldsTheDatabaseWhenItAnswers) {
  EXPECT_EQ(free_at_answer(ConnectionRelease::AfterAnswer), std::vector<bool>{false});
}

}  // namespace
}  // namespace updater_client
