#pragma once

// Extraction of a single archive member into the new tree, by the member's
// own kind: directories, symbolic links, hard links (to other paths of the
// tree) and regular files; extension records write nothing. An existing
// regular file or link at the destination is replaced, only the permission
// bits 0o777 of the mode are applied, and times, owners and extended
// attributes are not restored. Nothing is followed through a symbolic link
// below the tree's root.

#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/src/lib/error.hpp"
#include "delta_update/src/lib/tar.hpp"
#include "support/result.hpp"

namespace delta_update {

// `parent_fd` is the open directory of `target.parents`. A member written
// as a file is counted against `trees`' free space first. Errors are `Io`
// with the extraction's texts, and InvalidFormat
// `invalid_format::kHardLinkOutsideTree` for a hard link whose link name is
// not a path inside the tree.
support::Result<void, DeltaError> extract_member(TarMember& member, int parent_fd,
                                                 const TreeTarget& target, ApplyTrees& trees);

}  // namespace delta_update
