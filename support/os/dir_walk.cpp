/*
 * Walks and removes directory trees while keeping one directory of the tree open at a time. Each
 * level of the descent records its directory's device and inode and the entries it still has to
 * handle. When a level is used up, the code reopens ".." from the current descriptor and compares
 * it with the recorded parent, so a directory moved mid-walk stops the work instead of letting it
 * go on somewhere else. Directories are opened below their parent with O_NOFOLLOW and O_DIRECTORY.
 * walk_tree hands non-directories to a TreeVisitor and skips what it cannot read;
 * remove_entry_tree unlinks entries as it goes, removes each directory after climbing out of it,
 * and stops at the first failure.
 */
#include "support/os/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/os/file_io.hpp"
#include "support/os/os.hpp"

namespace support::os {

namespace {

// O_NOFOLLOW makes a link at the opened name fail instead of being followed, and O_DIRECTORY makes
// anything that is not a directory fail with ENOTDIR.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Two descriptors with equal device and inode refer to the same directory; this is what a climb
// through ".." is checked against.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Result<Identity, IoError> identity_of(int fd) {
  struct stat st {};
  // AT_EMPTY_PATH with an empty path stats the descriptor itself rather than a name below it.
  if (os().fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) return fail(IoError::last_os_error());
  return Identity{st.st_dev, st.st_ino};
}

// Goes from the directory open as `child` back up through "..", which must
// still be the directory `expected`: one moved meanwhile ends the walk.
Result<UniqueFd, IoError> open_parent(int child, const Identity& expected) {
  // ".." of an open descriptor is wherever that directory sits now, not where it was when opened,
  // which is why the identity is compared before the result is used.
  auto parent = open_at(child, "..", kDirOpenFlags);
  if (!parent) return parent;
  auto found = identity_of(parent->get());
  if (!found) return fail(std::move(found.error()));
  if (!(*found == expected)) {
    return fail(
        IoError::custom(IoErrorKind::Other, "a directory was moved while its tree was walked"));
  }
  return parent;
}

// The entries of `fd` up to its end or to a read error.
std::vector<DirEntry> entries_readable(int fd) {
  // Errors are not reported: a failure gives an empty list, or the entries read so far, and
  // walk_tree then has nothing more to visit there.
  std::vector<DirEntry> entries;
  // The reader takes ownership of this copy and closes it, so `fd` stays open as the walk's
  // current directory.
  const int own = os().dup(fd);
  if (own < 0) return entries;
  auto dir = DirReader::open(UniqueFd(own));
  if (!dir) return entries;
  for (;;) {
    auto item = dir->next();
    if (!item || !*item) return entries;
    entries.push_back(std::move(**item));
  }
}

// A directory of the walk that is not finished: the entries it has left.
// Only the deepest one is open; the walk climbs back through "..".
struct WalkLevel {
  Identity id;
  std::vector<DirEntry> entries;
  // Index of the next entry to handle; it equals entries.size() once the level is used up.
  std::size_t next = 0;
  std::size_t rel_size = 0;  // the length of its path below the walk's root
};

// ENOENT counts as done, so an entry removed by someone else meanwhile is no error; on false the
// caller reads errno.
bool unlinked(int parent, const char* name, int flags) {
  return os().unlinkat(parent, name, flags) == 0 || errno == ENOENT;
}

// A directory being emptied: its name in its parent and the entries left,
// taken from the back.
struct RemoveLevel {
  std::string name;
  Identity id;
  std::vector<DirEntry> pending;
};

Result<void, IoError> push_removal(std::vector<RemoveLevel>& levels, std::string name, int fd) {
  // The identity is taken now so that climbing back out of this directory later can be checked
  // against it.
  auto id = identity_of(fd);
  if (!id) return fail(std::move(id.error()));
  auto entries = list_dir(fd);
  if (!entries) return fail(std::move(entries.error()));
  // Reversed so that pop_back hands out entries in the order readdir gave them.
  std::reverse(entries->begin(), entries->end());
  levels.push_back(RemoveLevel{std::move(name), *id, std::move(*entries)});
  return {};
}

// Removes the entry of `parent` when it is not a directory (a link to one
// included) and yields none; yields the directory opened otherwise, or none
// when the entry is gone.
Result<std::optional<UniqueFd>, IoError> unlink_or_open(int parent, const std::string& name,
                                                        bool maybe_dir) {
  // An entry listed as not a directory is tried with a plain unlinkat first; EISDIR means it is a
  // directory after all, and it is opened below.
  if (!maybe_dir) {
    if (unlinked(parent, name.c_str(), 0)) return std::optional<UniqueFd>();
    if (errno != EISDIR) return fail(IoError::last_os_error());
  }
  // If the entry is a link the open fails with ELOOP, and if it is not a directory it fails with
  // ENOTDIR; both cases are unlinked as plain entries below instead of being entered.
  auto child = open_dir_below(parent, name.c_str());
  if (child) return std::optional<UniqueFd>(std::move(*child));
  // An error without an OS code becomes 0, matches none of the cases and is passed on unchanged.
  const int error = child.error().raw_os_error().value_or(0);
  if (error == ENOENT) return std::optional<UniqueFd>();
  if (error == ENOTDIR || error == ELOOP) {
    if (unlinked(parent, name.c_str(), 0)) return std::optional<UniqueFd>();
    return fail(IoError::last_os_error());
  }
  return fail(std::move(child.error()));
}

}  // namespace

Result<UniqueFd, IoError> open_dir_below(int parent, const char* name) {
  return open_at(parent, name, kDirOpenFlags);
}

// Some file systems leave d_type as DT_UNKNOWN, so such an entry has to be tried as a directory.
bool DirEntry::maybe_dir() const { return type == DT_DIR || type == DT_UNKNOWN; }

Result<DirReader, IoError> DirReader::open(UniqueFd dir) {
  // fdopendir takes over the descriptor only on success; on failure the UniqueFd still owns it and
  // closes it.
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
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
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
  auto root_id = identity_of(dir.get());
  // Without the root's identity no climb could be checked, so nothing is visited.
  if (!root_id) return;
  UniqueFd current = std::move(dir);
  std::string rel;
  std::vector<WalkLevel> levels;
  levels.push_back(WalkLevel{*root_id, entries_readable(current.get()), 0, 0});
  while (!levels.empty()) {
    WalkLevel& level = levels.back();
    // The level is used up: drop it, cut `rel` back to the parent's path and climb to the parent.
    if (level.next == level.entries.size()) {
      levels.pop_back();
      // The root is finished; the walk never climbs above it.
      if (levels.empty()) return;
      // Example: leaving "a/b" for "a", whose level was pushed with rel_size 1, cuts `rel` back to
      // "a"; returning to the root cuts it to "".
      rel.resize(levels.back().rel_size);
      auto parent = open_parent(current.get(), levels.back().id);
      // A failed or mismatched climb ends the whole walk, since the levels above no longer match
      // where the descriptor is.
      if (!parent) return;
      current = std::move(*parent);
      continue;
    }
    // `next` moves on before the entry is handled, so every `continue` below goes on to the
    // following entry.
    const DirEntry& entry = level.entries[level.next++];
    if (!visitor.wanted(entry.name)) continue;
    // Example: with `rel` "a" and entry "c", the path becomes "a/c" and is cut back to "a"
    // afterwards.
    const std::size_t rel_size = rel.size();
    if (!rel.empty()) rel += '/';
    rel += entry.name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines a link itself, so a link to a directory is handed to the
    // visitor and never entered; an entry that has vanished is skipped.
    if (os().fstatat(current.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rel.resize(rel_size);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      visitor.entry(current.get(), entry.name.c_str(), rel);
      rel.resize(rel_size);
      continue;
    }
    // The entry may have been replaced since fstatat; the O_NOFOLLOW and O_DIRECTORY open then
    // fails, and the entry is skipped.
    auto child = open_dir_below(current.get(), entry.name.c_str());
    // The identity is read only when the open succeeded.
    auto child_id = child ? identity_of(child->get()) : Result<Identity, IoError>(Identity{});
    if (!child || !child_id) {
      rel.resize(rel_size);
      continue;
    }
    current = std::move(*child);
    // The child's level stores the length of `rel` including its own name, so leaving a grandchild
    // restores exactly this path.
    levels.push_back(WalkLevel{*child_id, entries_readable(current.get()), 0, rel.size()});
  }
}

Result<void, IoError> remove_entry_tree(int parent, const std::string& name) {
  // maybe_dir is true, so the top entry is always tried as a directory first; a link or plain file
  // there is unlinked after ELOOP or ENOTDIR.
  auto top = unlink_or_open(parent, name, true);
  if (!top) return fail(std::move(top.error()));
  // The top entry was not a directory and is removed, or was already gone.
  if (!*top) return {};
  UniqueFd current = std::move(**top);
  std::vector<RemoveLevel> levels;
  if (auto pushed = push_removal(levels, name, current.get()); !pushed) return pushed;
  while (!levels.empty()) {
    RemoveLevel& level = levels.back();
    if (!level.pending.empty()) {
      DirEntry entry = std::move(level.pending.back());
      level.pending.pop_back();
      // The listed d_type decides whether unlink or open is tried first; unlink_or_open handles a
      // wrong guess either way.
      auto child = unlink_or_open(current.get(), entry.name, entry.maybe_dir());
      if (!child) return fail(std::move(child.error()));
      if (!*child) continue;
      current = std::move(**child);
      if (auto pushed = push_removal(levels, std::move(entry.name), current.get()); !pushed) {
        return pushed;
      }
      continue;
    }
    // The name is moved out before pop_back, which destroys the level that `level` refers to.
    const std::string emptied = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) {
      // Nothing of the tree stays open once the top directory is removed from `parent`.
      current.reset();
      if (unlinked(parent, emptied.c_str(), AT_REMOVEDIR)) return {};
      return fail(IoError::last_os_error());
    }
    // A mismatch fails here rather than removing a name from some other directory.
    auto up = open_parent(current.get(), levels.back().id);
    if (!up) return fail(std::move(up.error()));
    current = std::move(*up);
    // If entries appeared in the directory since it was listed, the removal fails (ENOTEMPTY) and
    // that error is returned.
    if (!unlinked(current.get(), emptied.c_str(), AT_REMOVEDIR)) {
      return fail(IoError::last_os_error());
    }
  }
  return {};
}

}  // namespace support::os
