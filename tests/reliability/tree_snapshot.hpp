#pragma once

// A tree as the tests compare it: every entry below a directory with its
// kind, permission bits and content hash or link target. Links are never
// followed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tests::reliability {

struct TreeEntry {
  char kind = '?';  // 'f' file, 'd' directory, 'l' link, '?' anything else
  unsigned mode = 0;
  // The SHA-256 of a file, the target of a link.
  std::string data;
  bool operator==(const TreeEntry&) const = default;
};

// Keyed by the path relative to the snapshot's root, '/' separated. An absent
// root is an empty snapshot.
using TreeSnapshot = std::map<std::string, TreeEntry>;

TreeSnapshot snapshot_tree(const std::filesystem::path& root);

// The snapshot without `prefix` and everything below it.
TreeSnapshot without(TreeSnapshot snapshot, const std::string& prefix);

// One line per difference ("changed x", "missing y", "extra z").
std::vector<std::string> tree_differences(const TreeSnapshot& expected, const TreeSnapshot& actual);

}  // namespace tests::reliability
