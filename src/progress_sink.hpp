#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "src/progress/progress.hpp"

namespace updater_bootstrap {

// A progress display. Used by one thread at a time.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(ProgressSummary summary) = 0;
};

// Progress lines on the terminal: a phase change is printed at once, a changed
// line within one phase at most every 250 ms, an unchanged line never twice
// in a row. Lines dropped by the rate limit are lost, not delayed.
class TerminalProgressSink final : public ProgressSink {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  static constexpr std::chrono::milliseconds kRateLimit{250};

  // The initial state: no last line, time or phase.
  explicit TerminalProgressSink(
      Clock now = [] { return std::chrono::steady_clock::now(); }, std::FILE* out = stderr);

  void report(ProgressSummary summary) override;

 private:
  std::optional<std::string> last_line_;
  std::optional<Instant> last_time_;
  Clock now_;
  std::optional<ProgressPhase> last_phase_;
  std::FILE* out_;
};

// The terminal line of one summary, ASCII-only.
std::string progress_line(const ProgressSummary& summary);

}  // namespace updater_bootstrap
