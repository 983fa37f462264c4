#pragma once

// Applies one package file (full or delta) to an installed tree, building
// the new tree while it reports the install task's progress.

#include <filesystem>
#include <optional>
#include <string_view>

#include "delta_update/src/apply/apply_progress.hpp"
#include "delta_update/src/lib/error.hpp"
#include "support/result.hpp"

namespace delta_update {

namespace invalid_format {
// A New, Bsdiff or Link entry whose member never came.
inline constexpr std::string_view kMissingArchiveMember =
    "missing file in archive: manifest entry has no member";
}  // namespace invalid_format

struct ApplyOptions {
  // The Zucchini patcher; absent: "zucchini" through the executable search
  // path. Read only by the deferred pass.
  std::optional<std::filesystem::path> zucchini_path;
};

// Reads the package front to back (plain brotli or the indexed container),
// takes its manifest from the first archive member, writes every further
// member into `new_dir`, drains the stream to its end, then runs the
// deferred pass (unchanged files and Zucchini patches). A manifest with a
// path that is absolute or has a ".." component is refused before anything
// is written, and so is a package in which a New, Bsdiff or Link entry has
// no member. Reports go out at
// 10, while the archive is read, and up to 99; never Complete. Whatever was
// written into `new_dir` stays when it fails.
support::Result<void, DeltaError> apply(const ApplyOptions& options,
                                        const std::filesystem::path& old_dir,
                                        const std::filesystem::path& new_dir,
                                        const std::filesystem::path& package_path,
                                        TaskProgressReporter progress);
// As apply, and gives the package's manifest once the tree is built.
support::Result<Manifest, DeltaError> apply_keeping_manifest(
    const ApplyOptions& options, const std::filesystem::path& old_dir,
    const std::filesystem::path& new_dir, const std::filesystem::path& package_path,
    TaskProgressReporter progress);

}  // namespace delta_update
