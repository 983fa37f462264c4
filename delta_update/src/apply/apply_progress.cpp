/*
 * Turns fractions of an install task into Working progress reports. `report_apply_progress` drops
 * fractions that do not rise and percentages that do not rise, and `send` wraps what remains in a
 * task_progress response.
 */
#include "delta_update/src/apply/apply_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace delta_update {

void TaskProgressReporter::send(std::uint32_t percent) const {
  respond(request_id, updater_client::UpdaterResponse::task_progress(
                          task, updater_client::TaskState{updater_client::TaskState::Working{}},
                          static_cast<double>(percent), 0));
}

namespace {

// Saturating conversion of a non-negative whole number.
std::uint32_t saturate_u32(double value) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // A NaN, zero or negative value fails this test and yields 0.
  if (!(value > 0.0)) return 0;
  if (value >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void report_apply_progress(ApplyProgress& progress, double fraction) {
  // A NaN is never greater.
  if (!(fraction > progress.last_fraction)) return;
  progress.last_fraction = fraction;
  const double clamped = std::min(std::max(fraction, 0.0), 1.0);
  // For example, a fraction of 0.5 gives 10 + floor(44.5) = 54 percent, and 1.0 gives 99.
  const std::uint32_t percent = 10 + saturate_u32(std::floor(89.0 * clamped));
  if (percent <= progress.reporter.last_percent) return;
  progress.reporter.last_percent = percent;
  progress.reporter.send(percent);
}

}  // namespace delta_update
