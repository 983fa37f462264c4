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

// `relative_path` is the member's archive path without its "files"
// component (the manifest key). Whatever was written stays when it fails.
// `new_root`, when given, keeps the new tree's root open for the next member.
support::Result<void, DeltaError> apply_archive_entry(const ManifestEntry& entry,
                                                      const std::filesystem::path& old_dir,
                                                      const std::filesystem::path& new_dir,
                                                      std::string_view relative_path,
                                                      TarMember& member,
                                                      TreeRoot* new_root = nullptr);

}  // namespace delta_update
