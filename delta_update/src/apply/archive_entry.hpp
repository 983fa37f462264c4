#pragma once

// Writes one member of a package archive into the new tree, as its
// manifest entry says: New files are copied while hashed, Bsdiff files are
// rebuilt from the old tree, Link members are extracted as they are, and
// Zucchini patches are staged next to their target for the deferred pass.

#include <filesystem>
#include <string_view>

#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/src/lib/error.hpp"
#include "delta_update/src/lib/manifest.hpp"
#include "delta_update/src/lib/tar.hpp"
#include "support/result.hpp"

namespace delta_update {

// The suffix of a staged Zucchini patch: a/libx.so is staged as
// a/libx.so.zupatch.
inline constexpr std::string_view kZucchiniPatchSuffix = "zupatch";

namespace invalid_format {
// A Zucchini entry whose member is not a regular file.
inline constexpr std::string_view kZucchiniPatchMustBeRegular =
    "zucchini patch must be a regular tar entry";
}  // namespace invalid_format

// `relative_path` is the member's archive path without its "files"
// component (the manifest key). Every byte it is about to write (a New
// member, a file-kind member, a staged patch, a Bsdiff result) is counted
// against the new tree's free space first; old files are read beneath the
// old tree. Whatever was written stays when it fails.
support::Result<void, DeltaError> apply_archive_entry(const ManifestEntry& entry, ApplyTrees& trees,
                                                      std::string_view relative_path,
                                                      TarMember& member);

// The same with trees of its own, opened from the paths.
support::Result<void, DeltaError> apply_archive_entry(const ManifestEntry& entry,
                                                      const std::filesystem::path& old_dir,
                                                      const std::filesystem::path& new_dir,
                                                      std::string_view relative_path,
                                                      TarMember& member);

}  // namespace delta_update
