#include "support/os/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os/file_io.hpp"
#include "support/os/os.hpp"

namespace support::os {

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

void walk_directory(DirReader& dir, const std::string& rel, TreeVisitor& visitor) {
  for (;;) {
    auto item = dir.next();
    if (!item || !*item) return;
    const DirEntry& entry = **item;
    if (!visitor.wanted(entry.name)) continue;
    std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    struct stat st {};
    if (os().fstatat(dir.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      visitor.entry(dir.fd(), entry.name.c_str(), child_rel);
      continue;
    }
    auto child_fd = open_dir_below(dir.fd(), entry.name.c_str());
    if (!child_fd) continue;
    auto child = DirReader::open(std::move(*child_fd));
    if (!child) continue;
    walk_directory(*child, child_rel, visitor);
  }
}

bool unlinked(int parent, const char* name, int flags) {
  return os().unlinkat(parent, name, flags) == 0 || errno == ENOENT;
}

Result<void, IoError> remove_contents(int fd);

// Removes the entry `name` of `parent`, whatever it is.
Result<void, IoError> remove_entry(int parent, const DirEntry& entry) {
  const char* name = entry.name.c_str();
  if (!entry.maybe_dir()) {
    if (unlinked(parent, name, 0)) return {};
    if (errno != EISDIR) return fail(IoError::last_os_error());
  }
  auto child = open_dir_below(parent, name);
  if (!child) {
    const int error = child.error().raw_os_error().value_or(0);
    if (error == ENOENT) return {};
    // A link or a file: remove the entry itself.
    if (error == ENOTDIR || error == ELOOP) {
      if (unlinked(parent, name, 0)) return {};
      return fail(IoError::last_os_error());
    }
    return fail(std::move(child.error()));
  }
  if (auto removed = remove_contents(child->get()); !removed) return removed;
  child->reset();
  if (unlinked(parent, name, AT_REMOVEDIR)) return {};
  return fail(IoError::last_os_error());
}

// Empties the directory open as `fd`, its names read in full first.
Result<void, IoError> remove_contents(int fd) {
  auto entries = list_dir(fd);
  if (!entries) return fail(std::move(entries.error()));
  for (const DirEntry& entry : *entries) {
    if (auto removed = remove_entry(fd, entry); !removed) return removed;
  }
  return {};
}

}  // namespace

Result<UniqueFd, IoError> open_dir_below(int parent, const char* name) {
  return open_at(parent, name, kDirOpenFlags);
}

bool DirEntry::maybe_dir() const { return type == DT_DIR || type == DT_UNKNOWN; }

Result<DirReader, IoError> DirReader::open(UniqueFd dir) {
  DIR* stream = os().fdopendir(dir.get());
  if (stream == nullptr) return fail(IoError::last_os_error());
  dir.release();
  return DirReader(stream);
}

DirReader::DirReader(DirReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirReader::~DirReader() {
  if (dir_ != nullptr) os().closedir(dir_);
}

Result<std::optional<DirEntry>, IoError> DirReader::next() {
  for (;;) {
    errno = 0;
    const dirent* item = os().readdir(dir_);
    if (item == nullptr) {
      if (errno != 0) return fail(IoError::last_os_error());
      return std::optional<DirEntry>();
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<DirEntry>(DirEntry{std::string(name), item->d_type});
  }
}

int DirReader::fd() const { return ::dirfd(dir_); }

Result<std::vector<DirEntry>, IoError> list_dir(int dir_fd) {
  // A descriptor of its own, so that the reader's offset and closing leave
  // `dir_fd` alone.
  const int own = os().dup(dir_fd);
  if (own < 0) return fail(IoError::last_os_error());
  auto dir = DirReader::open(UniqueFd(own));
  if (!dir) return fail(std::move(dir.error()));
  std::vector<DirEntry> entries;
  for (;;) {
    auto item = dir->next();
    if (!item) return fail(std::move(item.error()));
    if (!*item) return entries;
    entries.push_back(std::move(**item));
  }
}

void walk_tree(UniqueFd dir, TreeVisitor& visitor) {
  auto reader = DirReader::open(std::move(dir));
  if (!reader) return;
  walk_directory(*reader, std::string(), visitor);
}

Result<void, IoError> remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (os().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(IoError::last_os_error());
  }
  if (S_ISLNK(st.st_mode)) {
    if (unlinked(AT_FDCWD, path.c_str(), 0)) return {};
    return fail(IoError::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return fail(IoError::from_os(ENOTDIR));
  auto dir = open_dir_below(AT_FDCWD, path.c_str());
  if (!dir) {
    if (dir.error().raw_os_error() == ENOENT) return {};
    return fail(std::move(dir.error()));
  }
  if (auto removed = remove_contents(dir->get()); !removed) return removed;
  dir->reset();
  if (unlinked(AT_FDCWD, path.c_str(), AT_REMOVEDIR)) return {};
  return fail(IoError::last_os_error());
}

}  // namespace support::os
