#pragma once

// The two manifests the engine keeps in memory for the life of its loop:
// the running one and the pinned one, which update runs use instead of
// asking the service. Never written to disk.

#include <mutex>
#include <optional>

#include "updater_client/src/requests.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

// The mutex is held only while a value is copied in or out.
class ManifestSlots {
 public:
  struct Snapshot {
    std::optional<Manifest> running_update;
    std::optional<Manifest> pinned_update;
  };

  // Replaces the slot of `kind` (Running or Pinned); an absent manifest
  // empties it. KnownGood has no slot: a broken invariant.
  void set(ManifestKind kind, std::optional<Manifest> manifest);

  // Copies of both slots, taken under one lock.
  Snapshot snapshot() const;
  std::optional<Manifest> pinned_update() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Manifest> running_update_;
  std::optional<Manifest> pinned_update_;
};

// A copy of `pinned_update`, absent when the slot is empty.
std::optional<Manifest> snapshot_pinned_manifest(const ManifestSlots& slots);

}  // namespace updater_client
