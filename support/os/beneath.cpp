#include "support/os/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/os/file_io.hpp"
#include "support/os/os.hpp"

namespace support::os {

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace {

struct Split {
  std::vector<std::string_view> parts;
  int error = 0;  // EXDEV or EINVAL when the path cannot be below the directory
};

Split split(std::string_view relative) {
  Split out;
  if (relative.starts_with('/')) {
    out.error = EXDEV;
    return out;
  }
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', pos), relative.size());
    const std::string_view part = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.error = EXDEV;
      return out;
    }
    if (part.find('\0') != std::string_view::npos) {
      out.error = EINVAL;
      return out;
    }
    out.parts.push_back(part);
  }
  return out;
}

// One openat2 call; nullopt when there is none, the walk then taking over.
std::optional<Result<UniqueFd, IoError>> open_with_openat2(int dir_fd, const std::string& path,
                                                           int flags, mode_t mode, Links links) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  // O_TMPFILE holds the O_DIRECTORY bit: test it whole.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::Refuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  // EAGAIN: a rename elsewhere raced the lookup; after a few the walk decides.
  for (int again = 0; again < 16;) {
    const int fd = os().openat2(dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Result<UniqueFd, IoError>(UniqueFd(fd));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      ++again;
      continue;
    }
    // No openat2 here (an old kernel, or a seccomp filter that refuses it).
    if (errno == ENOSYS || errno == EPERM) return std::nullopt;
    const int error = errno;
    // O_DIRECTORY | O_NOFOLLOW reports a last component that is a link as
    // "not a directory"; name it as the link it is.
    struct stat st {};
    if (error == ENOTDIR && (flags & O_NOFOLLOW) != 0 &&
        os().fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Result<UniqueFd, IoError>(fail(IoError::from_os(ELOOP)));
    }
    return Result<UniqueFd, IoError>(fail(IoError::from_os(error)));
  }
  return std::nullopt;
}

// openat with O_NOFOLLOW; O_DIRECTORY reports a link as "not a directory",
// so a link is named as such.
Result<UniqueFd, IoError> open_no_follow(int at, const std::string& name, int flags, mode_t mode) {
  auto fd = open_at(at, name.c_str(), flags | O_NOFOLLOW, mode);
  struct stat st {};
  if (!fd && fd.error().raw_os_error() == ENOTDIR &&
      os().fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fail(IoError::from_os(ELOOP));
  }
  return fd;
}

// The walk: every component with O_NOFOLLOW, so neither a link nor ".."
// (refused by `split`) is ever followed.
Result<UniqueFd, IoError> open_by_walk(int dir_fd, const std::vector<std::string_view>& parts,
                                       int flags, mode_t mode) {
  UniqueFd dir;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_no_follow(at, std::string(parts[i]), O_RDONLY | O_DIRECTORY, 0);
    if (!next) return next;
    dir = std::move(*next);
    at = dir.get();
  }
  return open_no_follow(at, std::string(parts.back()), flags, mode);
}

}  // namespace

Result<UniqueFd, IoError> open_beneath(int dir_fd, std::string_view relative, int flags,
                                       mode_t mode, Links links) {
  const Split split_path = split(relative);
  if (split_path.error != 0) return fail(IoError::from_os(split_path.error));
  if (split_path.parts.empty()) {
    if ((flags & O_CREAT) != 0) return fail(IoError::from_os(EEXIST));
    return open_at(dir_fd, ".", flags);
  }
  if ((flags & O_CREAT) != 0) {
    // The file itself is made by openat in its directory opened beneath, so
    // that every creation is a plain C library call an interposer sees.
    auto entry = open_entry_parent(dir_fd, relative);
    if (!entry) return fail(std::move(entry.error()));
    return open_no_follow(entry->dir.get(), entry->name, flags, mode);
  }
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  std::string path;
  for (std::string_view part : split_path.parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  if (auto opened = open_with_openat2(dir_fd, path, flags, mode, links)) return std::move(*opened);
  return open_by_walk(dir_fd, split_path.parts, flags, mode);
}

Result<UniqueFd, IoError> make_dirs_beneath(int dir_fd, std::string_view relative, mode_t mode) {
  const Split split_path = split(relative);
  if (split_path.error != 0) return fail(IoError::from_os(split_path.error));
  if (split_path.parts.empty()) return open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  UniqueFd dir;
  int at = dir_fd;
  for (std::string_view part : split_path.parts) {
    const std::string name(part);
    if (os().mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(IoError::last_os_error());
    }
    auto next = open_no_follow(at, name, O_RDONLY | O_DIRECTORY, 0);
    if (!next) return next;
    dir = std::move(*next);
    at = dir.get();
  }
  return dir;
}

Result<EntryBeneath, IoError> open_entry_parent(int dir_fd, std::string_view relative) {
  const Split split_path = split(relative);
  if (split_path.error != 0) return fail(IoError::from_os(split_path.error));
  if (split_path.parts.empty()) return fail(IoError::from_os(EXDEV));
  std::string parent;
  for (std::size_t i = 0; i + 1 < split_path.parts.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent += split_path.parts[i];
  }
  // A link as the parent fails with ELOOP: open_beneath names it so.
  auto dir = open_beneath(dir_fd, parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(std::move(dir.error()));
  return EntryBeneath{std::move(*dir), std::string(split_path.parts.back())};
}

}  // namespace support::os
