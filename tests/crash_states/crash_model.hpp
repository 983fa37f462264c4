#pragma once

// The file-system changes of one recorded run (fs_recorder.c) and the trees
// that a power cut during that run could leave, under two models of what
// reaches the disk (DESIGN.md, "Crash states").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tests::crash_states {

// One file, directory or link: an inode. Entries name objects by index.
struct Object {
  char kind = '?';  // 'f' file, 'd' directory, 'l' link
  unsigned mode = 0;
  std::string bytes;  // a file's contents, a link's target
  std::map<std::string, std::size_t> entries;
};

// A tree as objects; object 0 is the root directory.
struct Tree {
  std::vector<Object> objects;
};

enum class OpKind {
  Create,
  Mkdir,
  Symlink,
  Link,
  Rename,
  Unlink,
  Rmdir,
  Write,
  Size,
  Mode,
  Fsync,
  Syncfs
};

// One recorded change with its paths resolved to objects.
struct Op {
  OpKind kind = OpKind::Syncfs;
  std::size_t object = 0;  // created, written, named, flushed
  std::size_t dir = 0;     // the entry set or removed (the source of a rename)
  std::string name;
  std::size_t to_dir = 0;  // the entry a rename or a link sets
  std::string to_name;
  std::uint64_t offset = 0;  // Write: file offset; Size: the new size
  std::uint64_t length = 0;
  std::uint64_t data_at = 0;  // Write: where the bytes start in the data file
  std::string line;           // the trace line, for reports
};

struct Recording {
  Tree before;
  std::vector<Op> ops;
  // Kind and creation mode of every object, also those created by the run.
  std::vector<Object> made;
  std::string data;
  // Changes the recorder or the loader could not follow.
  std::vector<std::string> unsupported;
};

// The tree below `root` as objects, with the inode number of each.
Tree scan_tree(const std::filesystem::path& root, std::map<std::uint64_t, std::size_t>& inodes);

// The trace and data files of a run that started from `before`.
Recording load_recording(Tree before, std::map<std::uint64_t, std::size_t> inodes,
                         const std::filesystem::path& trace, const std::filesystem::path& data);

enum class Model {
  // ext4 data=ordered, simplified: names and modes reach the disk in order;
  // a file's data only through an fsync of it or a syncfs.
  Ordered,
  // Whatever no covering fsync made durable may vanish, each on its own.
  Harsh,
};

const char* model_name(Model model);
// For test names and messages.
void PrintTo(Model model, std::ostream* out);

// One state a power cut could leave: the changes up to `point` that are on
// the disk.
struct CrashState {
  std::size_t point = 0;
  std::vector<bool> kept;  // by op index, up to `point`
  std::string how;         // which unsynced changes were lost
};

struct Exploration {
  bool exhaustive = false;
  // Per point, when not exhaustive: random choices besides "all lost" and
  // "all kept".
  std::size_t random_per_point = 1;
  // Exhaustive: at most this many states per point (then sampled).
  std::size_t limit_per_point = 256;
};

// The states at crash point `point` (after the op of that index).
std::vector<CrashState> crash_states(const Recording& recording, Model model, std::size_t point,
                                     const Exploration& how, std::mt19937_64& random);

// The tree a state leaves.
Tree replay(const Recording& recording, const CrashState& state);

// A digest of what a tree holds from its root: states that leave the same
// tree are run once.
std::string tree_digest(const Tree& tree);

// Writes the tree below `root` (an empty directory).
void materialize(const Tree& tree, const std::filesystem::path& root);

// Applies one op to a tree (objects it names that the tree lacks are added
// as `made` describes them).
void apply(Tree& tree, const Op& op, const std::vector<Object>& made, const std::string& data);

}  // namespace tests::crash_states
