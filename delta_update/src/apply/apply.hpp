#pragma once

// Applies one package file (full or delta) to an installed tree, building
// the new tree while it reports the install task's progress.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "delta_update/src/apply/apply_progress.hpp"
#include "delta_update/src/apply/deferred.hpp"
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
  // The old and the new tree as open directories, borrowed for the call;
  // the paths then only name them in messages. -1: opened from the paths.
  int old_tree_fd = -1;
  int new_tree_fd = -1;
  // How long one Zucchini patcher run may take.
  std::chrono::milliseconds zucchini_time_limit = kZucchiniTimeLimit;
};

// Reads the package front to back (plain brotli or the indexed container),
// takes its manifest from the first archive member, writes every further
// member into `new_dir`, drains the stream to its end, then runs the
// deferred pass (unchanged files and Zucchini patches). A manifest with a
// path that is absolute or has a component that is ".." or holds a NUL byte
// is refused before anything is written, and so is a package in which a
// New, Bsdiff or Link entry has no member. Old files are only read beneath
// the old tree, and everything the package writes is counted against the
// new tree's free space before it is written. Reports go out at
// 10, while the archive is read, and up to 99; never Complete. Whatever was
// written into `new_dir` stays when it fails.
support::Result<void, DeltaError> apply(const ApplyOptions& options,
                                        const std::filesystem::path& old_dir,
                                        const std::filesystem::path& new_dir,
                                        const std::filesystem::path& package_path,
                                        TaskProgressReporter progress);

}  // namespace delta_update
