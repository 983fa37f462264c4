/*
 * Builds directory-tree snapshots without following links and compares them. One walk serves both
 * snapshot forms: each regular file stores either its bytes or their SHA-256. tree_contents turns
 * the byte form into plain strings, `without` drops a subtree, and tree_differences lists what
 * does not match. copy_tree duplicates a tree, keeping links as links, so a test can change the
 * copy.
 */
#include "tests/support/tree_snapshot.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"

namespace tests::support {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& out, const TreeEntry& entry) {
  // std::oct stays set on the stream, so the old flags are put back afterwards; a 0644 file prints
  // as "f 644 <hash>".
  const auto flags = out.flags();
  out << entry.kind << ' ' << std::oct << entry.mode << ' ' << entry.data;
  out.flags(flags);
  return out;
}

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

enum class FileData { Sha256, Bytes };

TreeSnapshot walk(const fs::path& root, OnWalkError on_error, FileData file_data) {
  TreeSnapshot snapshot;
  std::error_code error;
  // symlink_status makes a root that is a link to a directory, or a root that cannot be read,
  // count as not a directory, so the snapshot is empty.
  if (!fs::is_directory(fs::symlink_status(root, error))) return snapshot;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) break;
    TreeEntry entry;
    // The 07777 mask keeps the setuid, setgid and sticky bits along with rwx, e.g. 04755.
    entry.mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      entry.kind = 'l';
      entry.mode = 0;
      entry.data = fs::read_symlink(path, error).string();
      if (error) break;
    } else if (fs::is_directory(status)) {
      entry.kind = 'd';
    } else if (fs::is_regular_file(status)) {
      entry.kind = 'f';
      // read_file aborts on an unreadable file whatever `on_error` says.
      entry.data = read_file(path);
      if (file_data == FileData::Sha256) entry.data = sha256_hex(entry.data);
    }
    // Keys look like "a/b.txt". Entries of other kinds, such as FIFOs or sockets, keep kind '?'
    // with their mode and empty data.
    snapshot[path.lexically_relative(root).generic_string()] = entry;
  }
  if (error) {
    if (on_error == OnWalkError::Abort)
      die("cannot list " + root.string() + ": " + error.message());
    // Entries gathered before the failure stay in the snapshot; "<walk error>" is stored as an
    // ordinary key among them.
    snapshot["<walk error>"] = TreeEntry{'?', 0, error.message()};
  }
  return snapshot;
}

}  // namespace

TreeSnapshot snapshot_tree(const fs::path& root, OnWalkError on_error) {
  return walk(root, on_error, FileData::Sha256);
}

TreeSnapshot snapshot_tree_with_contents(const fs::path& root, OnWalkError on_error) {
  return walk(root, on_error, FileData::Bytes);
}

std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : snapshot_tree_with_contents(root)) {
    if (entry.kind == 'l') {
      out[path] = "link " + entry.data;
    } else if (entry.kind == 'd') {
      out[path] = "dir";
    } else {
      out[path] = "file " + entry.data;
    }
  }
  return out;
}

TreeSnapshot without(TreeSnapshot snapshot, const std::string& prefix) {
  std::erase_if(snapshot, [&](const auto& item) {
    // Matching `prefix + "/"` keeps a sibling such as "ab" when "a" is removed.
    return item.first == prefix || item.first.starts_with(prefix + "/");
  });
  return snapshot;
}

std::vector<std::string> tree_differences(const TreeSnapshot& expected,
                                          const TreeSnapshot& actual) {
  std::vector<std::string> lines;
  for (const auto& [path, entry] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      lines.push_back("missing " + path);
    } else if (!(found->second == entry)) {
      lines.push_back("changed " + path);
    }
  }
  for (const auto& [path, entry] : actual) {
    if (!expected.contains(path)) lines.push_back("extra " + path);
  }
  return lines;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) die("cannot copy " + from.string() + ": " + error.message());
}

}  // namespace tests::support
