#pragma once

// What the update engine answers through the caller's callback: task
// progress, plans, manifests, current versions, analytics, errors.

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "support/debug_text.hpp"
#include "support/tagged_union.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/metrics.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/task_kind.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

// The alternatives of TaskState, declared before it so that its base can name them.
struct TaskStateAlternatives {
  struct Waiting {};
  struct Working {};
  struct Complete {};  // percentage 100
  struct Failed {
    UpdaterError error;
  };
};

struct TaskState
    : TaskStateAlternatives,
      support::TaggedUnion<TaskStateAlternatives::Waiting, TaskStateAlternatives::Working,
                           TaskStateAlternatives::Complete, TaskStateAlternatives::Failed> {
  using TaggedUnion::TaggedUnion;
};

// The alternatives of UpdaterResponse, declared before it so that its base can name them.
struct UpdaterResponseAlternatives {
  // `bytes_done` counts the bytes received in a download's Working and
  // Complete reports; it is 0 in a download's Failed report and in every
  // report of an install task.
  struct TaskProgress {
    TaskKind task;
    TaskState state;
    double percent = 0;  // 0 to 100
    std::uint64_t bytes_done = 0;
  };
  struct UpdatePlan {
    std::vector<TaskKind> tasks;  // install tasks, in plan order
  };
  struct ManifestInfo {
    Manifest manifest;
  };
  struct VersionInfo {
    HostCurrentVersions versions;
  };
  // Held through a pointer so that the answer stays small.
  struct Analytics {
    std::shared_ptr<const UpdaterMetrics> metrics;
  };
  struct Error {
    UpdaterError error;
  };
  struct Ok {};
};

struct UpdaterResponse
    : UpdaterResponseAlternatives,
      support::TaggedUnion<
          UpdaterResponseAlternatives::TaskProgress, UpdaterResponseAlternatives::UpdatePlan,
          UpdaterResponseAlternatives::ManifestInfo, UpdaterResponseAlternatives::VersionInfo,
          UpdaterResponseAlternatives::Analytics, UpdaterResponseAlternatives::Error,
          UpdaterResponseAlternatives::Ok> {
  using TaggedUnion::TaggedUnion;

  // A progress report; for an install task `bytes_done` is always 0.
  static UpdaterResponse task_progress(TaskKind task, TaskState state, double percent,
                                       std::uint64_t bytes_done);
  static UpdaterResponse analytics(UpdaterMetrics metrics);

  // UpdatePlan, ManifestInfo, VersionInfo, Ok or Error: the last answer to a
  // request.
  bool is_final() const;
};

// Called from any engine thread, also concurrently, once per answer.
using ResponseCallback = std::function<void(request_id, UpdaterResponse)>;

support::DebugNode debug_node(const TaskState& value);
// TaskProgress(ModuleDownload(ModuleTaskIdentifier { ... }), Working, 37.0, 1048576),
// UpdatePlan([]), Error(NoCurrentVersion), Ok and so on.
support::DebugNode debug_node(const UpdaterResponse& value);

}  // namespace updater_client
