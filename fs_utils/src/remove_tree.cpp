// remove_dir_all: the OS layer's tree removal, which never follows a
// symbolic link, so a link inside the tree (or one swapped in while the walk
// runs) can never lead the removal outside it.

#include "fs_utils/src/blocking_ops.hpp"
#include "support/os/dir_walk.hpp"

namespace fs_utils {

IoResult remove_dir_all(const std::filesystem::path& path) {
  return support::os::remove_tree(path);
}

}  // namespace fs_utils
