/*
 * Keeps one TrackedTask per package target, each with an optional download part and an optional
 * install part updated from the engine's task answers. summarize_progress folds every entry into a
 * text, a phase and two percentages. It also raises the tracker's running maxima, so the
 * percentages and counters it reports never fall between calls. complete_all_tasks marks every
 * known part done and sets `finished`, which forces the Done phase. Summaries depend on the
 * earlier calls through those maxima.
 */
#include "src/progress/progress_tracker.hpp"
#include "support/overloaded.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace updater_bootstrap {

using updater_client::TaskKind;
using updater_client::TaskState;

namespace {

using support::Overloaded;

// A linear search by target; a new target is appended with neither part, keeping first-seen order.
// The returned reference holds only until the next entry is added.
TrackedTask& tracked_entry(ProgressTracker& tracker, const TaskTarget& target) {
  const auto found = std::find_if(tracker.tasks.begin(), tracker.tasks.end(),
                                  [&](const TrackedTask& t) { return t.target == target; });
  if (found != tracker.tasks.end()) {
    return *found;
  }
  tracker.tasks.push_back(TrackedTask{target, std::nullopt, std::nullopt});
  return tracker.tasks.back();
}

// Not finite counts as 0; below 100 until the engine says Complete.
double cleaned_percent(double percent) {
  if (!std::isfinite(percent)) {
    return 0;
  }
  // 100 is kept for Complete, so a non-finite value becomes 0 and 150 becomes 99.
  return std::clamp(percent, 0.0, 99.0);
}

// What one entry adds to the summary.
struct EntryFold {
  double overall = 0;
  double install_sum = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t installed = 0;
  std::uint64_t not_downloaded = 0;
  bool download_started = false;
  bool install_started = false;
};

// Example: a download that is complete (100) and an install at 40 give overall 100, install_sum
// 40, downloaded 1, installed 0, not_downloaded 0.
EntryFold fold_entry(const TrackedTask& task) {
  const auto& download = task.download;
  const auto& install = task.install;
  EntryFold fold;
  if (download && install) {
    fold.overall = std::max(download->percent, install->percent);
    fold.install_sum = install->percent;
    fold.downloaded = download->complete ? 1 : 0;
    fold.installed = install->complete ? 1 : 0;
    fold.not_downloaded = download->complete ? 0 : 1;
    fold.download_started = download->started;
    fold.install_started = install->started;
  } else if (download) {
    fold.overall = std::max(download->percent, 0.0);
    fold.downloaded = download->complete ? 1 : 0;
    // Nothing of this package is known to be left to install.
    fold.installed = download->complete ? 1 : 0;
    fold.not_downloaded = download->complete ? 0 : 1;
    fold.download_started = download->started;
  } else if (install) {
    fold.overall = std::max(install->percent, 0.0);
    fold.install_sum = install->percent;
    // An install seen without its download counts as downloaded once the install has started.
    fold.downloaded = install->started ? 1 : 0;
    fold.installed = install->complete ? 1 : 0;
    fold.install_started = install->started;
  }
  return fold;
}

// A running maximum that a non-number never disturbs.
void raise_to(double& stored, double value) {
  if (!std::isnan(value)) {
    stored = std::max(stored, value);
  }
}

}  // namespace

// A package's download and install map to the same target, so they share one entry.
TaskTarget task_target(const TaskKind& kind) {
  return std::visit(Overloaded{
                        [](const TaskKind::HostDownload& k) -> TaskTarget {
                          return {TaskTarget::Host{k.id.version, k.id.package_sha256}};
                        },
                        [](const TaskKind::HostInstall& k) -> TaskTarget {
                          return {TaskTarget::Host{k.id.version, k.id.package_sha256}};
                        },
                        [](const TaskKind::ModuleDownload& k) -> TaskTarget {
                          return {TaskTarget::Module{k.id.version, k.id.package_sha256}};
                        },
                        [](const TaskKind::ModuleInstall& k) -> TaskTarget {
                          return {TaskTarget::Module{k.id.version, k.id.package_sha256}};
                        },
                    },
                    kind.value());
}

void update_tracked_task(ProgressTracker& tracker, const TaskKind& task, const TaskState& state,
                         double percent) {
  TrackedTask& entry = tracked_entry(tracker, task_target(task));
  // The first answer for a part creates it at 0 percent.
  std::optional<PartProgress>& slot = task.is_download() ? entry.download : entry.install;
  if (!slot) {
    slot = PartProgress{};
  }
  PartProgress& part = *slot;

  if (state.is<TaskState::Complete>()) {
    part.complete = true;
  }
  // Once true, `started` stays true, since nothing here clears it.
  if (state.is<TaskState::Working>() || state.is<TaskState::Complete>() || part.complete) {
    part.started = true;
  }
  // The percentage only rises: answers of 30, 20 and then a non-number leave it at 30, and
  // Complete sets 100.
  part.percent = part.complete ? 100.0 : std::max(part.percent, cleaned_percent(percent));
}

void complete_all_tasks(ProgressTracker& tracker) {
  tracker.finished = true;
  // Only parts already seen are completed; a part never reported stays absent.
  for (TrackedTask& task : tracker.tasks) {
    for (std::optional<PartProgress>* part : {&task.download, &task.install}) {
      if (*part) {
        **part = PartProgress{100.0, true, true};
      }
    }
  }
}

ProgressSummary summarize_progress(ProgressTracker& tracker) {
  // Example: entry A has its download complete and its install at 50, and entry B has its download
  // at 40. Overall is (100 + 40) / 2 = 70 and install is 50 / 2 = 25. With one package downloaded
  // and one not, the text is "Downloading update 2 of 2…" and the percentages are {70, 25}.
  const std::uint64_t n = tracker.tasks.size();
  EntryFold total;
  for (const TrackedTask& task : tracker.tasks) {
    const EntryFold fold = fold_entry(task);
    total.overall += fold.overall;
    total.install_sum += fold.install_sum;
    total.downloaded += fold.downloaded;
    total.installed += fold.installed;
    total.not_downloaded += fold.not_downloaded;
    total.download_started = total.download_started || fold.download_started;
    total.install_started = total.install_started || fold.install_started;
  }

  // With no tasks both averages are 0 / 1, avoiding a division of zero by zero.
  const double divisor = n == 0 ? 1.0 : static_cast<double>(n);
  raise_to(tracker.max_download_percent, total.overall / divisor);
  raise_to(tracker.max_install_percent, total.install_sum / divisor);

  const bool download_counter = total.downloaded > 0 || total.download_started;
  if (n > 0 && download_counter) {
    // The index is the number of finished packages plus one, capped at n, so it names the package
    // being worked on and never exceeds the total.
    tracker.max_download_index =
        std::max(tracker.max_download_index, std::min(total.downloaded + 1, n));
  }
  if (total.install_started) {
    tracker.max_install_index =
        std::max(tracker.max_install_index, std::min(total.installed + 1, n));
  }

  const bool all_downloaded = total.not_downloaded == 0;
  const char* word = all_downloaded ? "Installing" : "Downloading";
  const std::uint64_t index =
      all_downloaded ? tracker.max_install_index : tracker.max_download_index;
  const bool show_counter = all_downloaded ? total.install_started : download_counter;

  ProgressSummary summary;
  // An index of 0 means no counter has been reached yet, so the text says "updates" without a
  // number.
  summary.text = show_counter && index != 0
                     ? fmt::format("{} update {} of {}\u2026", word, index, n)
                     : fmt::format("{} updates\u2026", word);

  // `finished` forces Done. With no tasks yet the phase is Installing. Otherwise it is Done when
  // every entry counts as installed, even before the final answer.
  if (tracker.finished) {
    summary.phase = ProgressPhase::Done;
  } else if (n == 0) {
    summary.phase = ProgressPhase::Installing;
  } else if (!all_downloaded) {
    summary.phase = ProgressPhase::Downloading;
  } else if (total.installed == n) {
    summary.phase = ProgressPhase::Done;
  } else {
    summary.phase = ProgressPhase::Installing;
  }

  // The install percentage is capped by the download percentage, so the install figure never
  // leads.
  if (n > 0) {
    summary.percentages =
        ProgressPercentages{tracker.max_download_percent,
                            std::min(tracker.max_install_percent, tracker.max_download_percent)};
  }
  return summary;
}

}  // namespace updater_bootstrap
