/*
 * Tests the updater engine's threads and lifetime. Requests are answered from named worker
 * threads, and two requests with the same id are each served. Closing the last sender ends every
 * thread, and a ping is served while another request waits on a held database. Death tests check
 * that failing to spawn a thread, sending to a loop that is gone, or an invalid repository URL
 * each end the process with a fixed message. Thread names are read from /proc/self/task, so these
 * checks depend on Linux.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/thread_name.hpp"
#include "updater_client/src/lib/updater.hpp"
#include "updater_client/tests/db_test_support.hpp"
#include "updater_client/tests/engine_test_support.hpp"

namespace updater_client {
namespace {

using testing::AnswerLog;
using testing::final_answer;
using testing::make_settings;
using testing::ScratchDir;

// The names of this process's threads, as the kernel keeps them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each subdirectory of /proc/self/task is one thread; without procfs the list is empty and every
  // count below is zero.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = readdir(tasks)) {
    // Skips the . and .. entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // The comm file holds the name followed by a newline, which getline drops.
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

std::size_t count_named(std::string_view name) {
  std::size_t count = 0;
  for (const std::string& each : thread_names()) count += each == name ? 1 : 0;
  return count;
}

// The worker name in the form cut_thread_name gives, which is the form that both the answers and
// the comm files are compared against.
const std::string kWorkerName = support::cut_thread_name(kUpdaterWorkerThreadName);

class Engine : public ::testing::Test {
 protected:
  void start() { engine_.emplace(start_updater(make_settings(root_.path()), log_.callback())); }
  void send(UpdaterRequest request, request_id id) {
    send_request(*engine_, std::move(request), id);
  }

  ScratchDir root_;
  AnswerLog log_;
  std::optional<UpdaterHandle> engine_;
};

TEST_F(Engine, PingIsAnsweredOkFromAWorkerThread) {
  start();
  send({UpdaterRequest::Ping{}}, 5);
  const auto answers = log_.wait_for(5);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].response.is<UpdaterResponse::Ok>());
  EXPECT_EQ(answers[0].thread_name, kWorkerName);
  // Workers name themselves as they start, so only the loop's thread is
  // sure to carry its name by now.
  EXPECT_GE(count_named(kUpdaterMainThreadName), 1u);
}

TEST_F(Engine, TwoRequestsWithOneIdAreBothServed) {
  start();
  send({UpdaterRequest::Ping{}}, 9);
  send({UpdaterRequest::Ping{}}, 9);
  // Waits for two answers under id 9, showing that a repeated id does not replace or drop the
  // first request.
  const auto answers = log_.wait_for(9, 2);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) EXPECT_TRUE(answer.response.is<UpdaterResponse::Ok>());
}

TEST_F(Engine, ClosingTheChannelEndsTheThreadAndTheRuntime) {
  start();
  engine_->close();
  engine_->join();
  // Closing the only sender stops the engine without answering anything, and after join no thread
  // with either name is left.
  EXPECT_TRUE(log_.all().empty());
  EXPECT_EQ(count_named(kUpdaterMainThreadName), 0u);
  EXPECT_EQ(count_named(kWorkerName), 0u);
}

TEST_F(Engine, ASenderCopyKeepsTheEngineRunningUntilItIsGone) {
  start();
  std::optional<RequestSender> other = engine_->sender();
  ASSERT_TRUE(other);
  engine_->close();
  // The handle is closed, yet this copy still reaches the loop and its ping is answered.
  send_request(*other, {UpdaterRequest::Ping{}}, 3);
  EXPECT_TRUE(final_answer(log_, 3).is<UpdaterResponse::Ok>());
  other.reset();
  engine_->join();
  EXPECT_EQ(count_named(kUpdaterMainThreadName), 0u);
}

TEST_F(Engine, PingIsAnsweredWhileAnotherOperationWaitsForTheDatabase) {
  auto opened = testing::open_unheld(root_.database());
  ASSERT_TRUE(opened) << opened.error().debug();
  // The test holds the database itself, so the query sent below must wait for it.
  std::optional<Database> holder(std::move(*opened));
  start();
  send({UpdaterRequest::QueryCurrentVersion{}}, 1);
  send({UpdaterRequest::Ping{}}, 2);
  EXPECT_TRUE(final_answer(log_, 2).is<UpdaterResponse::Ok>());
  // The query cannot have answered: the database is still held.
  EXPECT_TRUE(log_.answers_for(1).empty());

  holder.reset();
  const UpdaterResponse query = final_answer(log_, 1);
  const auto* error = query.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->error.is<UpdaterError::Other>());
}

// The threadsafe death-test style reruns the binary for the child, so the changed default thread
// attributes stay in the child only.
TEST(EngineDeathTest, AThreadThatCannotBeStartedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir root;
  auto start_without_room = [&] {
    // Every new thread now asks for a stack no system can give.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, SIZE_MAX / 2);
    // pthread_setattr_default_np sets the attributes used by every later pthread_create that gives
    // none of its own, so the engine's thread creation fails.
    pthread_setattr_default_np(&attr);
    UpdaterHandle engine =
        start_updater(make_settings(root.path()), [](request_id, UpdaterResponse) {});
  };
  EXPECT_DEATH(start_without_room(), "^failed to spawn updater thread\n");
}

TEST(EngineDeathTest, ARequestForALoopThatIsGoneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto [sender, receiver] = support::make_channel<RequestMessage>();
  { const RequestReceiver gone = std::move(receiver); }
  EXPECT_DEATH(send_request(sender, {UpdaterRequest::Ping{}}, 1),
               "^updater thread exited unexpectedly\\.\n");
}

// The repository URL is checked before any request is handled: the process
// ends with status 1, and the ping sent meanwhile is never answered (its
// callback would abort instead).
struct BadUrl {
  const char* name;
  const char* url;
  const char* diagnostic;  // a regular expression
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const BadUrl& bad, std::ostream* out) { *out << bad.name; }

class InvalidConfiguration : public ::testing::TestWithParam<BadUrl> {};

TEST_P(InvalidConfiguration, EndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BadUrl& bad = GetParam();
  ScratchDir root;
  auto run_engine = [&] {
    UpdaterHandle engine = start_updater(make_settings(root.path(), bad.url),
                                         [](request_id, UpdaterResponse) { std::abort(); });
    send_request(engine, {UpdaterRequest::Ping{}}, 1);
    engine.close();
    engine.join();
    // Reached only if the engine ends normally, giving status 0 where EXPECT_EXIT demands 1.
    std::exit(0);
  };
  EXPECT_EXIT(run_engine(), ::testing::ExitedWithCode(1),
              std::string("^invalid updater configuration\\.: ") + bad.diagnostic);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, InvalidConfiguration,
    ::testing::Values(BadUrl{"FileUrlWithoutHost", "file:///srv/quillar/",
                             "UrlParseError \\{.*url: \"file:///srv/quillar/\""},
                      BadUrl{"NoScheme", "updates.example/quillar/",
                             "UrlParseError \\{.*URL has no scheme"},
                      BadUrl{"Empty", "", "UrlParseError \\{"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater_client
