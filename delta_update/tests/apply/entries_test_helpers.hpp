#pragma once

// Shared by the archive entry tests: a scratch tree (old, new and an outside
// sentinel directory) and a runner that applies the members of a tar
// archive the way package application does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "delta_update/src/apply/archive_entry.hpp"
#include "delta_update/src/lib/manifest.hpp"
#include "delta_update/src/lib/tar.hpp"
#include "support/byte_stream.hpp"
#include "support/sha256.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace delta_update::entries_test {

namespace fs = std::filesystem;

inline ManifestEntry new_entry(const std::string& body) {
  return {ManifestEntry::New{FileHash::sha256(support::sha256_hex(body))}};
}
inline ManifestEntry bsdiff_entry(const std::string& old_body, const std::string& new_body) {
  return {ManifestEntry::Bsdiff{
      ManifestPatch{FileHash::sha256(support::sha256_hex(old_body)), FileHash::sha256("unchecked"),
                    FileHash::sha256(support::sha256_hex(new_body)), new_body.size()}}};
}
inline ManifestEntry link_entry() { return {ManifestEntry::Link{"unchecked"}}; }
inline ManifestEntry zucchini_entry() {
  return {ManifestEntry::Zucchini{
      ManifestPatch{FileHash::sha256("a"), FileHash::sha256("b"), FileHash::sha256("c"), 1}}};
}

// Writes a file, creating its directories.
inline void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  tests::support::write_file(path, bytes);
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every path below `dir`, relative to it, with the contents of files.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : tests::support::snapshot_tree_with_contents(dir)) {
    out[path] = entry.kind == 'f' ? entry.data : "<not a file>";
  }
  return out;
}

class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(old_dir());
    fs::create_directories(outside());
    tests::support::write_file(outside() / "f", "sentinel");
    before_ = snapshot(outside());
  }

  // The sentinel directory was left as it was.
  void expect_outside_untouched() const { EXPECT_EQ(snapshot(outside()), before_); }

  fs::path old_dir() const { return temp_ / "old"; }
  fs::path new_dir() const { return temp_ / "new"; }
  fs::path outside() const { return temp_ / "outside"; }

  // Applies every member in order; `entries` is keyed by the member path
  // without its "files/" component.
  support::Result<void, DeltaError> apply(const std::string& tar,
                                          const std::map<std::string, ManifestEntry>& entries) {
    support::MemoryReader input(tar);
    TarReader reader(input);
    for (;;) {
      auto member = reader.next();
      if (!member) return support::fail(DeltaError::io(member.error()));
      if (*member == nullptr) return {};
      const std::string& path = (*member)->path();
      const std::string rel = path.size() > 6 ? path.substr(6) : "";
      const auto entry = entries.find(rel);
      if (entry == entries.end()) ADD_FAILURE() << "no entry for " << path;
      if (entry == entries.end()) return {};
      if (auto r = apply_archive_entry(entry->second, old_dir(), new_dir(), rel, **member); !r) {
        return r;
      }
    }
  }

  support::Result<void, DeltaError> apply_one(const std::string& tar, const std::string& rel,
                                              const ManifestEntry& entry) {
    return apply(tar, {{rel, entry}});
  }

  tests::support::TempDir temp_;
  std::map<std::string, std::string> before_;
};

}  // namespace delta_update::entries_test
