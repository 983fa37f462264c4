#pragma once

// Paths below an open directory, reached without ever leaving it. Every
// path that comes from a package, or from a tree below the install root that
// someone else can write to, is opened through here: the kernel resolves it
// beneath the directory (openat2 RESOLVE_BENEATH), and where the kernel has
// no openat2 a walk opens one component at a time with O_NOFOLLOW.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace support::os {

// Whether `name` can be one component of a path below a tree: not empty,
// not "." or "..", and holding neither '/' nor a NUL byte (which the kernel
// would take as the end of the name).
bool is_plain_name(std::string_view name);

enum class Links {
  // No symbolic link anywhere on the path, the last component included.
  Refuse,
  // Links are followed as long as they stay below the directory; without
  // openat2 every link is refused instead.
  StayInside,
};

// Opens `relative` ('/' separated; empty and "." components are skipped, so
// "" opens the directory itself) below the directory open as `dir_fd`, with
// `flags` and `mode` as openat takes them. O_CREAT and O_EXCL apply to the
// last component only, and a path that creates refuses every link whatever
// `links` says. O_CLOEXEC is always added. A path that would leave the
// directory (absolute, "..", a link out) fails with EXDEV, a refused link
// with ELOOP, a component holding a NUL byte with EINVAL.
Result<UniqueFd, IoError> open_beneath(int dir_fd, std::string_view relative, int flags,
                                       mode_t mode = 0, Links links = Links::Refuse);

// Creates the directories of `relative` below `dir_fd` that are missing
// (mode before the umask), one component at a time, and opens the last one.
// A component that is a link, or not a directory, fails (ELOOP, ENOTDIR);
// an absolute path or ".." with EXDEV.
Result<UniqueFd, IoError> make_dirs_beneath(int dir_fd, std::string_view relative,
                                            mode_t mode = 0777);

// The directory that holds the last component of `relative`, opened below
// `dir_fd` with every link refused, and that component's name, for the
// calls that take a directory and a name (unlinkat, renameat, mkdirat).
// `relative` must name something below the directory: EXDEV otherwise.
struct EntryBeneath {
  UniqueFd dir;
  std::string name;
};
Result<EntryBeneath, IoError> open_entry_parent(int dir_fd, std::string_view relative);

}  // namespace support::os
