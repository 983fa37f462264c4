#pragma once

// Per-package memory of the engine's progress answers during one run, folded
// into one status report. Percentages and the update counter only ever go
// up; nothing shows 100 before its task is complete.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/progress/progress.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/task_kind.hpp"

namespace updater_bootstrap {

// The package a task works on: a package's download and install share it,
// while a delta and a full package of one version differ.
struct TaskTarget {
  struct Host {
    updater_client::HostVersionIdentifier version;
    std::string package_sha256;
    bool operator==(const Host&) const = default;
  };
  struct Module {
    updater_client::ModuleVersionIdentifier version;
    std::string package_sha256;
    bool operator==(const Module&) const = default;
  };
  using Variant = std::variant<Host, Module>;

  Variant value;

  bool operator==(const TaskTarget&) const = default;
};

TaskTarget task_target(const updater_client::TaskKind& kind);

struct PartProgress {
  double percent = 0;  // 0 to 100; 100 only once complete
  bool started = false;
  bool complete = false;

  bool operator==(const PartProgress&) const = default;
};

struct TrackedTask {
  TaskTarget target;
  std::optional<PartProgress> download;
  std::optional<PartProgress> install;
};

// One per run, created empty.
struct ProgressTracker {
  std::vector<TrackedTask> tasks;  // in the order their keys were first seen
  double max_download_percent = 0;
  std::uint64_t max_download_index = 0;
  double max_install_percent = 0;
  std::uint64_t max_install_index = 0;
  bool finished = false;
};

// Applies one progress answer; its byte count plays no part.
void update_tracked_task(ProgressTracker& tracker, const updater_client::TaskKind& task,
                         const updater_client::TaskState& state, double percent);

// Applies the update's final answer: every known part is complete.
void complete_all_tasks(ProgressTracker& tracker);

// Folds the tracker into one report and raises its running maxima.
ProgressSummary summarize_progress(ProgressTracker& tracker);

}  // namespace updater_bootstrap
