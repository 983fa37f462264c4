/*
 * Checks that applying archive entries never reaches outside the new tree. Each test builds a tar
 * with TarWriter, applies it with the entries_test helpers against one manifest entry or a small
 * manifest, and expects either a refusal that writes nothing or a result confined to the tree;
 * TearDown then checks the outside directory after every test. Covered are climbing and absolute
 * keys, NUL bytes in keys, links in the old tree, oversized members, linked directories and link
 * targets, and hard-link sources.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "delta_update/tests/apply/entries_test_helpers.hpp"
#include "support/debug_text.hpp"
#include "tests/support/bsdiff_stream.hpp"

namespace delta_update::entries_test {
namespace {

using support::IoErrorKind;
using tests::support::read_file;
using tests::support::TarWriter;

struct Kind {
  const char* name;
  ManifestEntry entry;
};

// One of each kind that writes into the tree, for a member whose body is
// "body" (the Bsdiff patch turns the old "hello" into "hello").
std::vector<Kind> writing_kinds() {
  return {{"New", new_entry("body")},
          {"Bsdiff", bsdiff_entry("hello", "hello")},
          {"Link", link_entry()},
          {"Zucchini", zucchini_entry()}};
}

// Bsdiff needs an encoded patch step rather than plain text; the other kinds take "body" as it is.
std::string body_for(const Kind& kind) {
  if (kind.entry.is<ManifestEntry::Bsdiff>()) {
    return tests::support::encode_bsdiff_step(std::string(5, '\0'), "", 0);
  }
  return "body";
}

class SafetyTest : public EntriesTest {
 protected:
  // Runs after every test, so each refusal below is also checked to have left the outside
  // directory as it was.
  void TearDown() override { expect_outside_untouched(); }
};

TEST_F(SafetyTest, PathsLeavingTheTreeAreRefusedBeforeAnythingIsWritten) {
  // Two keys climb out through .., one hides a doubled slash after .., and the last is absolute;
  // each must fail before new_dir is even created.
  const std::vector<std::string> keys = {"../outside/x", "a/../../outside/x", "..//outside/x",
                                         (outside() / "x").string()};
  for (const auto& kind : writing_kinds()) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(kind.name) + " " + key);
      const auto tar = TarWriter().file("files/" + key, body_for(kind)).finish().bytes();
      const auto r = apply_one(tar, key, kind.entry);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kPathEscapesTree));
      EXPECT_FALSE(fs::exists(new_dir()));
    }
  }
}

// A key whose component holds a NUL byte: the kernel would read "..\0" as
// "..". The member is an innocent one, as if its path had matched.
TEST_F(SafetyTest, ComponentsHoldingANulByteAreRefusedBeforeAnythingIsWritten) {
  // Lengths are given because a string built from a C string would stop at the first NUL.
  const std::vector<std::string> keys = {std::string("..\0/outside/x", 13),
                                         std::string("a/..\0/..\0/outside/x", 20),
                                         std::string("x\0", 2)};
  for (const auto& kind : writing_kinds()) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(kind.name) + " " + support::debug_str(key));
      const auto tar = TarWriter().file("files/x", body_for(kind)).finish().bytes();
      support::MemoryReader input(tar);
      TarReader reader(input);
      auto member = reader.next();
      ASSERT_TRUE(member && *member);
      // apply_archive_entry is called directly with the NUL-bearing key, so the innocent files/x
      // member reaches it without any member path matching.
      const auto r = apply_archive_entry(kind.entry, old_dir(), new_dir(), key, **member);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kPathEscapesTree));
      EXPECT_FALSE(fs::exists(new_dir()));
    }
  }
}

// The old file of a Bsdiff entry is read beneath the old tree: a link that
// stays inside works, one that leads out is never read.
TEST_F(SafetyTest, BsdiffReadsTheOldTreeOnlyBeneathIt) {
  // Of the four links, only lib/inside resolves within the old tree; absolute, climbing and the
  // linked directory shared each lead to outside().
  put_file(old_dir() / "lib/real", "hello");
  fs::create_symlink("real", old_dir() / "lib/inside");
  fs::create_symlink(outside() / "f", old_dir() / "absolute");
  fs::create_symlink("../outside/f", old_dir() / "climbing");
  fs::create_directory_symlink(outside(), old_dir() / "shared");
  // Index 1 of writing_kinds is the Bsdiff kind.
  const Kind bsdiff = writing_kinds()[1];
  const auto tar_for = [&](const std::string& key) {
    return TarWriter().file("files/" + key, body_for(bsdiff)).finish().bytes();
  };
  ASSERT_TRUE(apply_one(tar_for("lib/inside"), "lib/inside", bsdiff.entry).has_value());
  EXPECT_EQ(read_file(new_dir() / "lib/inside"), "hello");
  for (const std::string key : {"absolute", "climbing", "shared/f"}) {
    SCOPED_TRACE(key);
    const auto r = apply_one(tar_for(key), key, bsdiff.entry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kPathEscapesTree));
    EXPECT_FALSE(fs::exists(new_dir() / key));
  }
}

// A member whose header claims more than the file system holds is refused
// before its file is created, whatever writes it.
TEST_F(SafetyTest, WhatAMemberWouldWriteIsCountedBeforeItIsWritten) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  put_file(old_dir() / "b", "hello");
  ManifestEntry huge_bsdiff = bsdiff_entry("hello", "hello");
  // The Bsdiff case keeps a zero-size member but claims a 2^62-byte patch length, so the count
  // must cover what a patch produces, not only the member's own bytes.
  huge_bsdiff.get<ManifestEntry::Bsdiff>().patch.length = kHuge;
  const struct {
    const char* name;
    ManifestEntry entry;
    std::uint64_t size;  // the member's header size
    std::string written;
  } cases[] = {
      {"New", new_entry("body"), kHuge, "n"},
      {"Link file", link_entry(), kHuge, "l"},
      {"Zucchini patch", zucchini_entry(), kHuge, "z.zupatch"},
      {"Bsdiff result", huge_bsdiff, 0, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::TarHeader header;
    // The member is named after the first letter of written; for Zucchini the file that must not
    // appear is the staged z.zupatch.
    header.name = "files/" + std::string(c.written.substr(0, 1));
    header.size = c.size;
    // The header claims size while the body is only four bytes, so the refusal must come from the
    // header's count before anything is created.
    const auto tar = TarWriter().member(header, "body").bytes();
    const auto r = apply_one(tar, c.written.substr(0, 1), c.entry);
    ASSERT_FALSE(r.has_value());
    const auto* failed = r.error().get_if<DeltaError::Io>();
    ASSERT_NE(failed, nullptr) << r.error().debug();
    EXPECT_EQ(failed->error.kind(), IoErrorKind::StorageFull);
    EXPECT_NE(
        failed->error.display().find(fmt::format("the package writes {} bytes but only ", kHuge)),
        std::string::npos)
        << failed->error.display();
    EXPECT_FALSE(fs::exists(new_dir() / c.written));
  }
}

TEST_F(SafetyTest, NothingIsWrittenThroughALinkedDirectory) {
  put_file(old_dir() / "d/x", "hello");
  for (const auto& kind : writing_kinds()) {
    SCOPED_TRACE(kind.name);
    // files/d is a link to outside, so files/d/x would land there if the link were followed; each
    // kind must fail with an I/O error and the link must still point outside.
    const auto tar = TarWriter()
                         .symlink("files/d", outside().string())
                         .file("files/d/x", body_for(kind))
                         .finish()
                         .bytes();
    const auto r = apply(tar, {{"d", link_entry()}, {"d/x", kind.entry}});
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<DeltaError::Io>()) << r.error().display();
    EXPECT_EQ(fs::read_symlink(new_dir() / "d"), outside());
  }
  // Nor below it, nor as a directory or link member.
  const auto tar = TarWriter()
                       .symlink("files/d", outside().string())
                       .directory("files/d/sub/deeper")
                       .finish()
                       .bytes();
  EXPECT_FALSE(apply(tar, {{"d", link_entry()}, {"d/sub/deeper", link_entry()}}).has_value());
  const auto tar_link = TarWriter()
                            .symlink("files/d", outside().string())
                            .symlink("files/d/f", "/etc/hostname")
                            .finish()
                            .bytes();
  EXPECT_FALSE(apply(tar_link, {{"d", link_entry()}, {"d/f", link_entry()}}).has_value());
}

TEST_F(SafetyTest, ALinkAtTheTargetIsReplacedOrRefusedNeverFollowed) {
  fs::create_directories(new_dir());
  const auto link_to_outside = [&] {
    fs::remove(new_dir() / "f");
    fs::create_symlink(outside() / "f", new_dir() / "f");
  };

  link_to_outside();
  // A New entry replaces the link with a regular file instead of writing through it.
  ASSERT_TRUE(
      apply_one(TarWriter().file("files/f", "body").finish().bytes(), "f", new_entry("body"))
          .has_value());
  EXPECT_FALSE(fs::is_symlink(new_dir() / "f"));
  EXPECT_EQ(read_file(new_dir() / "f"), "body");

  link_to_outside();
  // A Link entry with a file member likewise writes its own file in place of the link.
  ASSERT_TRUE(apply_one(TarWriter().file("files/f", "body").finish().bytes(), "f", link_entry())
                  .has_value());
  EXPECT_EQ(read_file(new_dir() / "f"), "body");

  link_to_outside();
  put_file(old_dir() / "f", "hello");
  const auto patch = tests::support::encode_bsdiff_step(std::string(5, '\0'), "", 0);
  // The Bsdiff member, given mode 04755, must be refused with the link in place.
  EXPECT_FALSE(apply_one(TarWriter().file("files/f", patch, 04755).finish().bytes(), "f",
                         bsdiff_entry("hello", "hello"))
                   .has_value());

  link_to_outside();
  EXPECT_FALSE(apply_one(TarWriter().directory("files/f", 0777).finish().bytes(), "f", link_entry())
                   .has_value());
  // The file beyond the link keeping mode 0644 shows the directory member's 0777 was not applied
  // through the link.
  EXPECT_EQ(mode_of(outside() / "f"), 0644u);
}

TEST_F(SafetyTest, HardLinksOnlyReachPathsOfTheNewTree) {
  // Sources that climb out, are absolute, lie outside files/ or start with ./ are all refused,
  // even files/../outside/f, which begins with files/.
  const std::vector<std::string> names = {"../outside/f",
                                          (outside() / "f").string(),
                                          "files/../outside/f",
                                          "files/../../outside/f",
                                          "other/f",
                                          "./files/f"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto tar = TarWriter().hard_link("files/h", name).finish().bytes();
    const auto r = apply_one(tar, "h", link_entry());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kHardLinkOutsideTree));
    // symlink_status sees even a dangling link at h, so nothing at all may be created there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir() / "h")));
  }
}

TEST_F(SafetyTest, HardLinkSourcesAreNotFollowedThroughLinks) {
  const auto through_dir = TarWriter()
                               .symlink("files/d", outside().string())
                               .hard_link("files/h", "files/d/f")
                               .finish()
                               .bytes();
  const auto r = apply(through_dir, {{"d", link_entry()}, {"h", link_entry()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DeltaError::Io>());
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir() / "h")));

  // A source that is itself a link is linked as the link.
  const auto to_link = TarWriter()
                           .symlink("files/s", (outside() / "f").string())
                           .hard_link("files/h2", "files/s")
                           .finish()
                           .bytes();
  ASSERT_TRUE(apply(to_link, {{"s", link_entry()}, {"h2", link_entry()}}).has_value());
  EXPECT_TRUE(fs::is_symlink(new_dir() / "h2"));
  // h2 is itself a symlink, and the file outside gains no hard link, so the link was not resolved
  // to its target.
  EXPECT_EQ(fs::hard_link_count(outside() / "f"), 1u);
}

TEST_F(SafetyTest, ZucchiniStagedPathStaysInTheTree) {
  const auto tar = TarWriter().file("files/../x", "p").finish().bytes();
  const auto r = apply_one(tar, "../x", zucchini_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kPathEscapesTree));
  // A Zucchini patch is staged beside its target, as z.zupatch was for z, so a key of ../x would
  // put x.zupatch in temp_, outside the tree.
  EXPECT_FALSE(fs::exists(temp_ / "x.zupatch"));
}

}  // namespace
}  // namespace delta_update::entries_test
