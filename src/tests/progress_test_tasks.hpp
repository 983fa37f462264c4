#pragma once

// Task kinds and states for the progress tracker tests.

#include <cstdint>
#include <ostream>
#include <string>

#include "src/progress/progress_tracker.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/task_kind.hpp"

namespace updater_bootstrap {

// Readable failure messages.
inline void PrintTo(const PartProgress& p, std::ostream* os) {
  *os << "{percent " << p.percent << (p.started ? ", started" : "")
      << (p.complete ? ", complete" : "") << "}";
}
inline void PrintTo(const ProgressSummary& s, std::ostream* os) {
  *os << "{\"" << s.text << "\", ";
  if (s.percentages) {
    *os << "(" << s.percentages->download_percent << ", " << s.percentages->install_percent << ")";
  } else {
    *os << "no percentages";
  }
  *os << ", phase " << static_cast<int>(s.phase) << "}";
}

}  // namespace updater_bootstrap

namespace updater_bootstrap::tests {

using updater_client::TaskKind;
using updater_client::TaskState;

enum class Part { Download, Install };

// Host package of version 1.0.<patch>; `sha` tells delta from full packages.
inline TaskKind host_task(Part part, std::uint32_t patch, std::string sha = "aa") {
  updater_client::HostTaskIdentifier id{
      {{updater_client::HostName::APP, updater_client::ReleaseChannel::STAVIK,
        updater_client::Platform::LINUX, updater_client::Arch::X64},
       {1, 0, patch}},
      std::nullopt,
      std::move(sha),
      "https://u/host-" + std::to_string(patch)};
  if (part == Part::Download) {
    return {TaskKind::HostDownload{std::move(id)}};
  }
  return {TaskKind::HostInstall{std::move(id)}};
}

inline TaskKind module_task(Part part, std::string name, std::uint32_t version = 1,
                            std::string sha = "bb") {
  updater_client::ModuleTaskIdentifier id{
      {{{{updater_client::HostName::APP, updater_client::ReleaseChannel::STAVIK,
          updater_client::Platform::LINUX, updater_client::Arch::X64},
         {1, 0, 1}},
        name},
       version},
      std::nullopt,
      std::move(sha),
      "https://u/" + name};
  if (part == Part::Download) {
    return {TaskKind::ModuleDownload{std::move(id)}};
  }
  return {TaskKind::ModuleInstall{std::move(id)}};
}

// Test tables name states by this enumeration; the engine's state is built
// only where an answer is applied.
enum class State { Waiting, Working, Complete, Failed };

inline TaskState task_state(State state) {
  TaskState result{TaskState::Waiting{}};
  switch (state) {
    case State::Waiting:
      break;
    case State::Working:
      result = TaskState::Working{};
      break;
    case State::Complete:
      result = TaskState::Complete{};
      break;
    case State::Failed:
      // Built in place: GCC 12 with the sanitizers warns (falsely) about
      // moving an UpdaterError into the variant.
      result.value().emplace<TaskState::Failed>(
          TaskState::Failed{updater_client::UpdaterError::no_current_version()});
      break;
  }
  return result;
}

}  // namespace updater_bootstrap::tests
