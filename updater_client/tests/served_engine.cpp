/*
 * Sets up the engine that the served-release tests run on. SetUp builds the service client and
 * settings for kServedHost at the temp root against the local service, and it must run before
 * context(), which uses both. Each context carries a callback that appends answers to a
 * mutex-guarded list owned through a shared_ptr. responses(), last_response() and
 * clear_responses() read and reset that list. stored_hosts() and stored_latest() open the state
 * database under the root to read what operations stored.
 */
#include "updater_client/tests/served_engine.hpp"

#include <utility>

#include "tests/support/curl_environment.hpp"
#include "tests/support/run_to_end.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client::testing {

using tests::support::run_to_end;

void ServedEngine::SetUp() {
  auto client = api::Client::create();
  // Client creation failing stops the test, before the client is moved into shared ownership.
  ASSERT_TRUE(client) << client.error().debug();
  client_ = std::make_shared<const api::Client>(std::move(*client));
  settings_ = std::make_shared<const BootstrapSettings>(
      BootstrapSettings{root().string(), service_->base_url(), {}, {}, kServedHost});
}

void ServedEngine::serve(const Manifest& manifest) const {
  release_.write_manifest(manifest_to_json(manifest));
}

UpdateRunContext ServedEngine::context(request_id id, std::string database_label,
                                       AnswerHook on_answer) {
  auto base = api::Url::parse(service_->base_url());
  EXPECT_TRUE(base);
  // The callback captures answers_ by value, so the list stays alive after the fixture is gone.
  // The hook runs before the lock is taken.
  auto callback = std::make_shared<const ResponseCallback>(
      [answers = answers_, id, on_answer = std::move(on_answer)](request_id sent,
                                                                 UpdaterResponse response) {
        if (on_answer) on_answer(response);
        std::lock_guard lock(answers->mutex);
        EXPECT_EQ(sent, id);
        answers->responses.push_back(std::move(response));
      });
  return UpdateRunContext{settings_,
                          client_,
                          std::move(*base),
                          slots_,
                          Responder{callback, id},
                          {},
                          std::move(database_label)};
}

std::vector<UpdaterResponse> ServedEngine::responses() const {
  std::lock_guard lock(answers_->mutex);
  return answers_->responses;
}

UpdaterResponse ServedEngine::last_response() const {
  std::lock_guard lock(answers_->mutex);
  // With no answers, the failure is recorded and an Ok answer is returned, so the caller can
  // continue.
  if (answers_->responses.empty()) {
    ADD_FAILURE() << "no answer";
    return UpdaterResponse{UpdaterResponse::Ok{}};
  }
  return answers_->responses.back();
}

void ServedEngine::clear_responses() {
  std::lock_guard lock(answers_->mutex);
  answers_->responses.clear();
}

support::ChainResult<Database> ServedEngine::opened(std::string label) {
  auto database = run_to_end(open_database(root() / "installer.db", std::move(label), true));
  EXPECT_TRUE(database) << database.error().display();
  return database;
}

Database ServedEngine::open(std::string label) {
  auto database = opened(std::move(label));
  return std::move(*database);
}

std::vector<Host> ServedEngine::stored_hosts() {
  auto database = opened("test");
  if (!database) return {};
  auto hosts = get_hosts(*database, settings_->host);
  EXPECT_TRUE(hosts) << hosts.error().debug();
  // A missing host list and a read error both give an empty vector, and the error also fails the
  // test.
  return hosts ? hosts->value_or(std::vector<Host>()) : std::vector<Host>();
}

std::optional<Manifest> ServedEngine::stored_latest() {
  auto database = opened("test");
  if (!database) return std::nullopt;
  auto latest = get_latest_manifest(*database, settings_->host);
  EXPECT_TRUE(latest);
  return latest ? *latest : std::nullopt;
}

// Gives a void operation a result, so run_to_end has a value to return once the operation is done.
asio::awaitable<bool> finished(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace updater_client::testing
