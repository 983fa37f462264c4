/*
 * Converts monotonic durations to whole milliseconds and renders each analytics record as a
 * support::DebugNode. Each record becomes a named record with one field per member, and optional
 * values go through detail::optional_node. UpdaterMetrics becomes a tuple named after its active
 * alternative that wraps that alternative's record.
 */
#include "updater_client/src/metrics.hpp"

#include "updater_client/src/detail.hpp"

namespace updater_client {

using detail::bool_node;
using detail::number_node;
using support::DebugNode;

namespace {

// Optional module versions go through optional_node, with a present value shown as a number node.
DebugNode u32_option(const std::optional<std::uint32_t>& value) {
  return detail::optional_node(value, [](std::uint32_t v) { return number_node(v); });
}

}  // namespace

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration duration) {
  // A negative duration yields 0 instead of the huge value the unsigned cast would give.
  if (duration.count() < 0) return 0;
  // Whole seconds are split off first and only the sub-second rest is converted to nanoseconds;
  // for example 2.5 s gives 2 * 1000 + 500000000 / 1000000 = 2500, and 1.9999 ms gives 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t duration_ms(std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::time_point end) {
  // An end before the start counts as 0 rather than passing a negative difference on.
  if (end < start) return 0;
  return whole_milliseconds(end - start);
}

DebugNode debug_node(const DownloadMetrics& value) {
  return DebugNode::record("DownloadMetrics")
      .with("name_target", DebugNode::string(value.name_target))
      .with("update_id", DebugNode::string(value.update_id))
      .with("size_bytes", number_node(value.size_bytes))
      .with("duration_ms", number_node(value.duration_ms))
      .with("success", bool_node(value.success))
      .with("arch_target", debug_node(value.arch_target))
      .with("host_version_target", debug_node(value.host_version_target))
      .with("module_version_target", u32_option(value.module_version_target))
      .with("host_version_from", detail::optional_node(value.host_version_from))
      .with("module_version_from", u32_option(value.module_version_from))
      .with("arch_from", debug_node(value.arch_from))
      .with("task_host", DebugNode::string(value.task_host));
}

DebugNode debug_node(const InstallMetrics& value) {
  return DebugNode::record("InstallMetrics")
      .with("name_target", DebugNode::string(value.name_target))
      .with("update_id", DebugNode::string(value.update_id))
      .with("duration_ms", number_node(value.duration_ms))
      .with("success", bool_node(value.success))
      .with("arch_target", debug_node(value.arch_target))
      .with("host_version_target", debug_node(value.host_version_target))
      .with("module_version_target", u32_option(value.module_version_target))
      .with("host_version_from", detail::optional_node(value.host_version_from))
      .with("module_version_from", u32_option(value.module_version_from))
      .with("arch_from", debug_node(value.arch_from));
}

DebugNode debug_node(const CombinedMetrics& value) {
  return DebugNode::record("CombinedMetrics")
      .with("update_id", DebugNode::string(value.update_id))
      .with("download_duration_ms", number_node(value.download_duration_ms))
      .with("install_duration_ms", number_node(value.install_duration_ms))
      .with("total_duration_ms", number_node(value.total_duration_ms))
      .with("success", bool_node(value.success));
}

DebugNode debug_node(const TransitionStatus& value) {
  return DebugNode::record("TransitionStatus")
      .with("update_id", DebugNode::string(value.update_id))
      .with("transition_status", DebugNode::string(value.transition_status));
}

DebugNode debug_node(const UpdaterMetrics& value) {
  // Indexed by the variant's index, so the order of these names must match Variant: Download,
  // Install, Combined, TransitionStatus. An added alternative needs its name here too.
  static constexpr const char* kNames[] = {"UpdaterMetricsDownload", "UpdaterMetricsInstall",
                                           "UpdaterMetricsCombined",
                                           "UpdaterMetricsTransitionStatus"};
  return std::visit(
      [&](const auto& record) {
        // The generic lambda picks the debug_node overload by the active alternative's static
        // type, so each record type needs its own overload above; its node is the tuple's one
        // element.
        return DebugNode::tuple(kNames[value.value.index()]).push(debug_node(record));
      },
      value.value);
}

}  // namespace updater_client
