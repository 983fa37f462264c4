/*
 * Builds the shared engine test inputs. These are settings for a scratch root with a fixed host
 * identity and a manifest with fixed hashes, sizes and URLs. It also implements AnswerLog: the
 * engine's response callback appends answers under a mutex from any thread and wakes waiters
 * through a condition variable. wait_for and final_answer block on it with a 60-second guard.
 */
#include "updater_client/tests/engine_test_support.hpp"

#include <stdlib.h>

#include <memory>

#include "support/thread_name.hpp"
#include "tests/support/curl_environment.hpp"

namespace updater_client::testing {

SharedSettings make_settings(const std::filesystem::path& root, std::string repository_url) {
  // Designated initializers must follow the order in which the members are declared.
  return std::make_shared<const BootstrapSettings>(BootstrapSettings{
      .root_path = root.string(),
      .repository_url = std::move(repository_url),
      .transition_flag_dir = std::nullopt,
      .platform_version = std::nullopt,
      .host = HostIdentifier{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64},
  });
}

Manifest make_manifest(HostVersionTriple host_version,
                       std::optional<std::uint32_t> module_version) {
  Manifest manifest;
  manifest.host_updates.full =
      HostUpdatePackage{host_version, std::string(64, 'a'), 10, "https://updates.example/full.pkg"};
  if (module_version) {
    ModuleUpdates module;
    module.full = ModuleUpdatePackage{host_version, *module_version, std::string(64, 'b'), 5,
                                      "https://updates.example/m.pkg"};
    manifest.host_updates.modules.emplace("m", std::move(module));
    manifest.host_updates.required_modules.push_back("m");
  }
  manifest.metadata_version = 3;
  return manifest;
}

ResponseCallback AnswerLog::callback() {
  return [this](request_id id, UpdaterResponse response) {
    // The thread name is read inside the callback, so it names the thread the engine answered on.
    add(Answer{id, std::move(response), support::current_thread_name()});
  };
}

void AnswerLog::add(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Notifies after the lock is released, so woken waiters do not block on a held mutex.
  changed_.notify_all();
}

std::vector<Answer> AnswerLog::wait_for(request_id id, std::size_t count) {
  std::unique_lock lock(mutex_);
  // The predicate counts the answers with `id` again on each wakeup; wait_for gives false if 60 s
  // pass first.
  const bool arrived = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    std::size_t seen = 0;
    for (const Answer& answer : answers_) seen += answer.id == id ? 1 : 0;
    return seen >= count;
  });
  if (!arrived) ADD_FAILURE() << "no answer to request " << id;
  // Unlocks before answers_for, which takes the same non-recursive mutex.
  lock.unlock();
  return answers_for(id);
}

std::vector<Answer> AnswerLog::answers_for(request_id id) const {
  std::lock_guard lock(mutex_);
  std::vector<Answer> out;
  for (const Answer& answer : answers_) {
    if (answer.id == id) out.push_back(answer);
  }
  return out;
}

std::vector<Answer> AnswerLog::all() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

UpdaterResponse final_answer(AnswerLog& log, request_id id) {
  std::vector<Answer> answers = log.wait_for(id);
  // If no answer arrived in time, the failure is already recorded and an Ok answer is given so the
  // caller can go on.
  if (answers.empty()) return UpdaterResponse{UpdaterResponse::Ok{}};
  // More than one answer to the request fails the test, and the first is returned.
  EXPECT_EQ(answers.size(), 1u) << "request " << id;
  return answers.front().response;
}

}  // namespace updater_client::testing
