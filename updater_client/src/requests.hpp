#pragma once

// What a caller of the update engine sends: one request per operation, with
// the options that update-like requests carry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "support/debug_text.hpp"
#include "support/tagged_union.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

// Chosen by the caller for each request and copied into every answer to it.
using request_id = std::uint64_t;

struct UpdateOptions {
  std::optional<std::uint64_t> manifest_timeout_ms;  // absent: no deadline
  // A module whose entry is true is forced; only looked up by name.
  std::map<std::string, bool> force_modules;
  bool force_host = false;
  bool force_all_modules = false;
  bool skip_optional_update = false;
  bool stream_install_progress = false;

  // Forced by its entry or by `force_all_modules`.
  bool is_module_forced(const std::string& name) const;
  bool operator==(const UpdateOptions&) const = default;
};

// Which manifest a SetManifests request sets.
enum class ManifestKind { Running, Pinned, KnownGood };

// The alternatives of UpdaterRequest, declared before it so that its base can name them.
struct UpdaterRequestAlternatives {
  struct QueryUpdatePlan {
    std::optional<UpdateOptions> options;
  };
  struct QueryCurrentVersion {};
  struct UpdateToLatest {
    std::optional<UpdateOptions> options;
  };
  struct InstallModule {
    std::string name;
    std::optional<UpdateOptions> options;
  };
  struct Repair {
    std::optional<UpdateOptions> options;
  };
  struct CollectGarbage {};
  struct SetManifests {
    std::optional<Manifest> manifest;
    ManifestKind kind = ManifestKind::Running;
  };
  struct Ping {};
};

struct UpdaterRequest
    : UpdaterRequestAlternatives,
      support::TaggedUnion<
          UpdaterRequestAlternatives::QueryUpdatePlan,
          UpdaterRequestAlternatives::QueryCurrentVersion,
          UpdaterRequestAlternatives::UpdateToLatest, UpdaterRequestAlternatives::InstallModule,
          UpdaterRequestAlternatives::Repair, UpdaterRequestAlternatives::CollectGarbage,
          UpdaterRequestAlternatives::SetManifests, UpdaterRequestAlternatives::Ping> {
  using TaggedUnion::TaggedUnion;
};

support::DebugNode debug_node(const UpdateOptions& value);
support::DebugNode debug_node(ManifestKind value);
// UpdateToLatest(Some(UpdateOptions { ... })), SetManifests(None, KnownGood), Ping.
support::DebugNode debug_node(const UpdaterRequest& value);

}  // namespace updater_client
