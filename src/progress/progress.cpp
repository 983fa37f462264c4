/*
 * The fixed first and last reports of a run; neither carries percentages.
 */
#include "src/progress/progress.hpp"

namespace updater_bootstrap {

ProgressSummary checking_summary() {
  return {"Checking for updates\u2026", std::nullopt, ProgressPhase::Checking};
}

ProgressSummary starting_summary() {
  return {"Starting\u2026", std::nullopt, ProgressPhase::Starting};
}

}  // namespace updater_bootstrap
