#pragma once

// Directory walks that never follow a symbolic link: every directory is
// opened below its parent with O_NOFOLLOW, so a link inside the tree (or one
// swapped in while the walk runs) can never lead outside it. Verification
// and tree removal both walk with these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

struct __dirstream;

namespace support::os {

// Opens `name` below `parent` as a directory; a link there fails with ELOOP
// (or ENOTDIR), as does anything else that is not a directory.
Result<UniqueFd, IoError> open_dir_below(int parent, const char* name);

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say

  // A directory, or of unknown type.
  bool maybe_dir() const;
};

// The entries of one directory, one at a time, without "." and "..".
class DirReader {
 public:
  // Takes ownership of `dir`, which is closed also when this fails.
  static Result<DirReader, IoError> open(UniqueFd dir);
  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry; none at the end.
  Result<std::optional<DirEntry>, IoError> next();
  // The directory's descriptor, for calls relative to it.
  int fd() const;

 private:
  explicit DirReader(__dirstream* dir) : dir_(dir) {}
  __dirstream* dir_;
};

// The entries of the directory open as `dir_fd`, read in full; `dir_fd`
// stays open and its own offset untouched.
Result<std::vector<DirEntry>, IoError> list_dir(int dir_fd);

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Whether the walk looks at the entry `name` at all (and below it).
  virtual bool wanted(std::string_view name) = 0;
  // An entry that is not a directory: a file, a link (to a directory too),
  // a FIFO, a device. `rel` is its '/' separated path below the walk's root.
  virtual void entry(int dir_fd, const char* name, const std::string& rel) = 0;
};

// Walks the directory open as `dir`, descending only into real
// directories. An entry that cannot be examined, a directory that cannot be
// opened, or a read error in one, ends that part and the walk goes on; a
// directory moved while the walk is below it ends the walk. At most a few
// descriptors are open at any depth: the walk climbs back through "..",
// checked against the directory it left.
void walk_tree(UniqueFd dir, TreeVisitor& visitor);

// Removes the entry `name` of the directory open as `parent` and, when it
// is a directory, everything below it. A link, at `name` or inside, is
// removed itself, never followed; entries already gone count as removed. A
// few descriptors at any depth, as walk_tree.
Result<void, IoError> remove_entry_tree(int parent, const std::string& name);

}  // namespace support::os
