#include "src/progress_sink.hpp"

#include <fmt/format.h>

#include <utility>

#include "src/ascii_text.hpp"
#include "src/terminal_log.hpp"

namespace updater_bootstrap {

TerminalProgressSink::TerminalProgressSink(Clock now, std::FILE* out)
    : now_(std::move(now)), out_(out) {}

std::string progress_line(const ProgressSummary& summary) {
  std::string text = to_ascii(summary.text);
  if (!summary.percentages) return text;
  // fmt rounds the exact binary value to nearest, halves to the even neighbour.
  return fmt::format("{} - downloaded {:.0f}%, installed {:.0f}%", text,
                     summary.percentages->download_percent, summary.percentages->install_percent);
}

void TerminalProgressSink::report(ProgressSummary summary) {
  std::string line = progress_line(summary);
  if (last_line_ == line) {
    last_phase_ = summary.phase;
    return;
  }
  const Instant now = now_();
  // A reading earlier than the last one also counts as too soon.
  if (last_phase_ == summary.phase && last_time_ && now - *last_time_ < kRateLimit) return;
  last_phase_ = summary.phase;
  last_time_ = now;
  write_line(out_, line);
  last_line_ = std::move(line);
}

}  // namespace updater_bootstrap
