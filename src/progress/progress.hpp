#pragma once

#include <optional>
#include <string>

namespace updater_bootstrap {

// Ordered: the terminal sink compares phases to pace its output.
enum class ProgressPhase {
  Checking,
  Downloading,
  Installing,
  Done,
  Starting,
};

struct ProgressPercentages {
  double download_percent = 0;
  double install_percent = 0;

  bool operator==(const ProgressPercentages&) const = default;
};

// One status report of an installation run, handed over by value.
struct ProgressSummary {
  std::string text;
  std::optional<ProgressPercentages> percentages;
  ProgressPhase phase = ProgressPhase::Checking;

  bool operator==(const ProgressSummary&) const = default;
};

// The first report of every run.
ProgressSummary checking_summary();
// The last report of a successful run.
ProgressSummary starting_summary();

}  // namespace updater_bootstrap
