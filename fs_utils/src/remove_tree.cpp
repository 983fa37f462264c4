// remove_dir_all: a walk with openat/unlinkat that never follows a symbolic
// link, so a link inside the tree (or one swapped in while the walk runs)
// can never lead the removal outside it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs_utils/src/blocking_ops.hpp"

namespace fs_utils {

using support::IoError;

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  bool maybe_dir;  // a directory, or of unknown type
};

// The names in the directory, read in full before anything is removed.
// Takes ownership of `fd`.
support::Result<std::vector<Entry>, IoError> list_entries(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const IoError error = IoError::last_os_error();
    ::close(fd);
    return support::fail(error);
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back({entry->d_name, entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN});
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return support::fail(IoError::from_os(read_errno));
  return entries;
}

IoResult remove_contents(int fd);

// Removes the directory entry `name` of `parent`, whatever it is.
IoResult remove_entry(int parent, const Entry& entry) {
  if (!entry.maybe_dir) {
    if (::unlinkat(parent, entry.name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return support::fail(IoError::last_os_error());
  }
  const int child = ::openat(parent, entry.name.c_str(), kDirOpenFlags);
  if (child < 0) {
    if (errno == ENOENT) return {};
    // A link or a file: remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent, entry.name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    return support::fail(IoError::last_os_error());
  }
  if (auto removed = remove_contents(child); !removed) return removed;
  if (::unlinkat(parent, entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return support::fail(IoError::last_os_error());
}

// Empties the directory open as `fd`; takes ownership of `fd`.
IoResult remove_contents(int fd) {
  const int walk_fd = ::dup(fd);
  if (walk_fd < 0) {
    const IoError error = IoError::last_os_error();
    ::close(fd);
    return support::fail(error);
  }
  auto entries = list_entries(walk_fd);
  if (!entries) {
    ::close(fd);
    return support::fail(std::move(entries.error()));
  }
  for (const Entry& entry : *entries) {
    if (auto removed = remove_entry(fd, entry); !removed) {
      ::close(fd);
      return removed;
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

IoResult remove_dir_all(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return support::fail(IoError::last_os_error());
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return support::fail(IoError::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return support::fail(IoError::from_os(ENOTDIR));
  const int fd = ::open(path.c_str(), kDirOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return support::fail(IoError::last_os_error());
  }
  if (auto removed = remove_contents(fd); !removed) return removed;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  return support::fail(IoError::last_os_error());
}

}  // namespace fs_utils
