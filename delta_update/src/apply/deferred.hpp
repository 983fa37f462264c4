#pragma once

// The deferred pass: files copied unchanged from the old tree (Existing) and
// files rebuilt by the external Zucchini patcher from their staged patch
// (Zucchini), run in parallel on the process-wide worker pool once the whole
// package has been read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/src/lib/error.hpp"
#include "delta_update/src/lib/manifest.hpp"
#include "support/result.hpp"

namespace delta_update {

namespace invalid_format {
// A deferred entry's key that is absolute, has a component that is ".." or
// holds a NUL byte, or leads out of the old tree through a link.
inline constexpr std::string_view kManifestPathEscapesTree =
    "unexpected file in manifest: path escapes the tree";
}  // namespace invalid_format

// One Existing or Zucchini entry of a package manifest, pointing into the
// manifest, which outlives the list.
struct DeferredEntry {
  const std::string* path = nullptr;  // the key in `files`
  const ManifestEntry* entry = nullptr;
};

using DeferredList = std::vector<DeferredEntry>;

// How long one patcher run may take before it is killed and fails.
inline constexpr std::chrono::milliseconds kZucchiniTimeLimit = std::chrono::minutes(10);

struct DeferredContext {
  std::filesystem::path old_dir;
  std::filesystem::path new_dir;
  // The patcher program; absent: "zucchini" looked up through PATH.
  std::optional<std::filesystem::path> zucchini_path;
  // The open trees of the apply, with its count of bytes written; absent:
  // each item opens its own from the paths.
  ApplyTrees* trees = nullptr;
  std::chrono::milliseconds zucchini_time_limit = kZucchiniTimeLimit;
};

// Receives the pass's progress.
class DeferredProgress {
 public:
  virtual ~DeferredProgress() = default;

  // Called once after each item that succeeded, on the worker thread that
  // ran it, possibly from several threads at once; `item_count` is the number
  // of items in the pass. The implementation takes its own lock, counts the
  // item and reports `deferred_fraction` of its count.
  virtual void item_succeeded(std::uint64_t item_count) = 0;

  // Called on the worker thread of an item that failed while the pass had
  // not stopped yet, before the pass stops and keeps that item's error.
  // Items failing at the same moment may all get here; the pass then keeps
  // the error of the one that comes first in the list.
  virtual void item_failing() {}
};

// The fraction of the whole task once `deferred_done` of `item_count` items
// have succeeded: min(w + done * (1 - w) / n, 1.0), evaluated in that order.
double deferred_fraction(double archive_weight, std::uint64_t deferred_done,
                         std::uint64_t item_count);

// The Existing and Zucchini entries, in the map's iteration order.
DeferredList collect_deferred_entries(const Manifest& manifest);

// Runs every item, splitting the list in halves recursively onto the
// process-wide worker pool; one item runs on the calling thread. After the
// first failure no further item starts; items already running finish. The
// result is the error of the failed item that comes first in the list among
// those that passed theirs up. Blocks until every started item has ended;
// the waiting thread runs pending items itself, so a pool of one thread
// finishes.
support::Result<void, DeltaError> apply_deferred_entries(std::span<const DeferredEntry> items,
                                                         const DeferredContext& context,
                                                         DeferredProgress& progress);

// One item. Existing: checks the old file's hash, then copies it into the
// new tree with its permission bits. Zucchini: runs the patcher on the old
// file (opened and checked to be a regular file first, handed over as its
// open descriptor) and the staged "<new>.zupatch", checks the result
// against the entry's `hash`, then removes the staged patch (kept when
// anything fails); a run over the time limit is killed and fails. Old files
// are read beneath the old tree; a link out of it fails with "path escapes
// the tree". What an item writes is counted against the new tree's free
// space first. Nothing is written through a symbolic link inside the new
// tree.
support::Result<void, DeltaError> apply_deferred_entry(const DeferredEntry& item,
                                                       const DeferredContext& context);

}  // namespace delta_update
