/*
 * Keeps the running and pinned manifests behind one mutex. set replaces a slot, while snapshot and
 * pinned_update return copies, so a later set never changes what a reader already holds.
 */
#include "updater_client/src/lib/manifest_slots.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "support/broken_invariant.hpp"

namespace updater_client {

void ManifestSlots::set(ManifestKind kind, std::optional<Manifest> manifest) {
  std::optional<Manifest> replaced;
  {
    std::lock_guard lock(mutex_);
    switch (kind) {
      case ManifestKind::Running:
        // std::exchange hands the old value to replaced, which lives until the function returns.
        replaced = std::exchange(running_update_, std::move(manifest));
        break;
      case ManifestKind::Pinned:
        replaced = std::exchange(pinned_update_, std::move(manifest));
        break;
      case ManifestKind::KnownGood:
        // Called before either slot changes, so a KnownGood call leaves both slots as they were.
        support::broken_invariant("the known-good manifest has no in-memory slot");
    }
  }
  // The previous manifest is destroyed outside the lock.
}

ManifestSlots::Snapshot ManifestSlots::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{running_update_, pinned_update_};
}

std::optional<Manifest> ManifestSlots::pinned_update() const {
  std::lock_guard lock(mutex_);
  return pinned_update_;
}

std::optional<Manifest> snapshot_pinned_manifest(const ManifestSlots& slots) {
  return slots.pinned_update();
}

}  // namespace updater_client
