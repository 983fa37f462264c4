#pragma once

// The analytics records the engine hands to its caller: one per download,
// one per install, one per task run and the transition status of garbage
// collection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/debug_text.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_client {

struct DownloadMetrics {
  std::string name_target;  // "host", or the module's name
  std::string update_id;
  std::uint64_t size_bytes = 0;  // 0 when the download failed
  std::uint64_t duration_ms = 0;
  bool success = false;
  Arch arch_target = Arch::X86;
  HostVersionTriple host_version_target;
  std::optional<std::uint32_t> module_version_target;
  std::optional<HostVersionTriple> host_version_from;
  std::optional<std::uint32_t> module_version_from;
  Arch arch_from = Arch::X86;
  std::string task_host;  // empty when the URL has no host
  bool operator==(const DownloadMetrics&) const = default;
};

struct InstallMetrics {
  std::string name_target;
  std::string update_id;
  std::uint64_t duration_ms = 0;
  bool success = false;
  Arch arch_target = Arch::X86;
  HostVersionTriple host_version_target;
  std::optional<std::uint32_t> module_version_target;
  std::optional<HostVersionTriple> host_version_from;
  std::optional<std::uint32_t> module_version_from;
  Arch arch_from = Arch::X86;
  bool operator==(const InstallMetrics&) const = default;
};

struct CombinedMetrics {
  std::string update_id;
  std::uint64_t download_duration_ms = 0;
  std::uint64_t install_duration_ms = 0;
  std::uint64_t total_duration_ms = 0;
  bool success = false;
  bool operator==(const CombinedMetrics&) const = default;
};

struct TransitionStatus {
  std::string update_id;
  std::string transition_status;
  bool operator==(const TransitionStatus&) const = default;
};

struct UpdaterMetrics {
  using Variant = std::variant<DownloadMetrics, InstallMetrics, CombinedMetrics, TransitionStatus>;
  Variant value;
  bool operator==(const UpdaterMetrics&) const = default;
};

// Whole milliseconds of a monotonic duration, the remainder dropped; 0 when
// the clock went backwards.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration duration);
std::uint64_t duration_ms(std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::time_point end);

support::DebugNode debug_node(const DownloadMetrics& value);
support::DebugNode debug_node(const InstallMetrics& value);
support::DebugNode debug_node(const CombinedMetrics& value);
support::DebugNode debug_node(const TransitionStatus& value);
// UpdaterMetricsDownload(DownloadMetrics { ... }) and so on.
support::DebugNode debug_node(const UpdaterMetrics& value);

}  // namespace updater_client
