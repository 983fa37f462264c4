#pragma once

// The progress of one install task while a package is applied: a fraction
// of the whole task is turned into whole percentages from 10 to 99, and a
// report goes out only when the percentage rises.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/task_kind.hpp"

namespace delta_update {

// Built by the install task and moved into `apply`.
struct TaskProgressReporter {
  updater_client::TaskKind task;
  updater_client::ResponseCallback respond;
  updater_client::request_id request_id = 0;
  // The last percentage sent for this task; only ever raised.
  std::uint32_t last_percent = 0;

  // Sends a Working report of `percent` (0 bytes) with a copy of `task`.
  void send(std::uint32_t percent) const;
};

struct ApplyProgress {
  TaskProgressReporter reporter;
  double last_fraction = 0.0;
  // The share of the task that reading the archive stands for: 0 until the
  // manifest is read, then 0.8 with deferred entries and 1.0 without.
  double archive_weight = 0.0;
  std::uint64_t deferred_done = 0;
};

// For a fraction f of the whole task: ignored unless it exceeds the last
// one; otherwise percent = 10 + floor(89 * clamp(f, 0, 1)), sent when it
// exceeds the reporter's last percentage. Call with the mutex held.
void report_apply_progress(ApplyProgress& progress, double fraction);

// The `ApplyProgress` of one call behind its mutex, shared by the package
// reader, `apply` and the deferred pass's workers.
class SharedApplyProgress {
 public:
  explicit SharedApplyProgress(ApplyProgress progress) : progress_(std::move(progress)) {}
  SharedApplyProgress(const SharedApplyProgress&) = delete;
  SharedApplyProgress& operator=(const SharedApplyProgress&) = delete;

  // Runs `f` on the progress with the mutex held. The response callback runs
  // inside; if anything in there throws, the process ends (noexcept), since
  // the progress state could not be trusted afterwards.
  template <class F>
  decltype(auto) with(F&& f) noexcept {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(progress_);
  }

  // report_apply_progress under the mutex.
  void report(double fraction) noexcept {
    with([fraction](ApplyProgress& p) { report_apply_progress(p, fraction); });
  }

 private:
  std::mutex mutex_;
  ApplyProgress progress_;
};

}  // namespace delta_update
