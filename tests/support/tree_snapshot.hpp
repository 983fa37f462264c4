#pragma once

// A tree as the tests compare it: every entry below a directory with its
// kind, permission bits and content hash or link target. Links are never
// followed.

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tests::support {

struct TreeEntry {
  char kind = '?';    // 'f' file, 'd' directory, 'l' link, '?' anything else
  unsigned mode = 0;  // permission bits; 0 for a link
  // The SHA-256 of a file, the target of a link.
  std::string data;
  bool operator==(const TreeEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TreeEntry& entry);

// Keyed by the path relative to the snapshot's root, '/' separated. An absent
// root (or one that is not a directory) is an empty snapshot.
using TreeSnapshot = std::map<std::string, TreeEntry>;

enum class OnWalkError {
  Record,  // an entry "<walk error>" with the message ends the snapshot
  Abort,   // the test program aborts
};

TreeSnapshot snapshot_tree(const std::filesystem::path& root,
                           OnWalkError on_error = OnWalkError::Record);

// The same with the bytes of each file in `data` instead of their hash, for
// tests that compare small trees by content.
TreeSnapshot snapshot_tree_with_contents(const std::filesystem::path& root,
                                         OnWalkError on_error = OnWalkError::Record);

// What a small tree holds, by relative path: "file <bytes>", "link <target>"
// or "dir", for tests that compare it whole.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

// The snapshot without `prefix` and everything below it.
TreeSnapshot without(TreeSnapshot snapshot, const std::string& prefix);

// One line per difference ("changed x", "missing y", "extra z").
std::vector<std::string> tree_differences(const TreeSnapshot& expected, const TreeSnapshot& actual);

// Copies a tree, links as links; aborts the test program on failure.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tests::support
