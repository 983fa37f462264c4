/*
 * Counts each named kill point as it is reached and raises SIGKILL when a count matches what the
 * environment asked for. The plan is read from the environment once, on first use, and all threads
 * share it. Each call takes the plan's mutex, increments the count for its name and the total,
 * appends the name to the trace file if one is open, and then checks both triggers.
 */
#include "support/kill_point.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace support {

namespace {

// Any non-digit gives 0, and so does empty text, since the loop never runs; a 0 turns that trigger
// off.
std::uint64_t parse_count(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What the environment asks for, read once.
struct KillPlan {
  std::string at_name;
  std::uint64_t at_count = 0;  // 0: no named point
  std::uint64_t after = 0;     // 0: no count over all points
  int trace_fd = -1;

  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> reached;
  std::uint64_t reached_total = 0;
};

KillPlan& plan() {
  // The plan is allocated and never deleted, so it outlives static destruction. With no colon the
  // count is 1; the last colon splits the text, so a name may itself contain colons.
  static KillPlan* const instance = [] {
    auto* p = new KillPlan;
    if (const char* at = std::getenv("UB_KILL_AT"); at != nullptr && *at != '\0') {
      const std::string_view text(at);
      const auto colon = text.rfind(':');
      p->at_name = std::string(text.substr(0, colon));
      p->at_count = colon == std::string_view::npos ? 1 : parse_count(text.substr(colon + 1));
    }
    if (const char* after = std::getenv("UB_KILL_AFTER")) p->after = parse_count(after);
    if (const char* trace = std::getenv("UB_KILL_TRACE"); trace != nullptr && *trace != '\0') {
      p->trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return p;
  }();
  return *instance;
}

void trace(int fd, std::string_view name) {
  std::string line(name);
  line += '\n';
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void kill_point(std::string_view name) {
  KillPlan& p = plan();
  std::lock_guard lock(p.mutex);
  const std::uint64_t count = ++p.reached[std::string(name)];
  const std::uint64_t total = ++p.reached_total;
  // The name is traced before the kill check, so the point that kills the process is already in
  // the file.
  if (p.trace_fd >= 0) trace(p.trace_fd, name);
  if ((p.at_count != 0 && count == p.at_count && name == p.at_name) ||
      (p.after != 0 && total == p.after)) {
    std::raise(SIGKILL);
  }
}

}  // namespace support
