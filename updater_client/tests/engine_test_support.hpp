#pragma once

// What the engine tests share: settings for a scratch install root, a
// thread-safe log of the engine's answers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater_client/src/responses.hpp"
#include "updater_client/src/settings.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client::testing {

// Never contacted by the operations under test.
inline constexpr std::string_view kUnusedServiceUrl = "http://127.0.0.1:9/";

SharedSettings make_settings(const std::filesystem::path& root,
                             std::string repository_url = std::string(kUnusedServiceUrl));

// A manifest whose full host package is `host_version`, with module "m" at
// `module_version` when given.
Manifest make_manifest(HostVersionTriple host_version,
                       std::optional<std::uint32_t> module_version = std::nullopt);

struct Answer {
  request_id id = 0;
  UpdaterResponse response;
  std::string thread_name;  // the thread the callback ran on
};

// Collects the engine's answers from any thread.
class AnswerLog {
 public:
  ResponseCallback callback();

  // Waits until `count` answers carry `id` (a hang guard, never an
  // assertion on time) and gives them in arrival order.
  std::vector<Answer> wait_for(request_id id, std::size_t count = 1);
  std::vector<Answer> answers_for(request_id id) const;
  std::vector<Answer> all() const;

 private:
  void add(Answer answer);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// The single final answer to `id`, waited for.
UpdaterResponse final_answer(AnswerLog& log, request_id id);

}  // namespace updater_client::testing
