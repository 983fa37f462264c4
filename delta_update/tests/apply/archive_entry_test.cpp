/*
 * Tests how one archive member is applied for each manifest entry kind. New entries write the
 * member's bytes under the new tree and check their hash. Bsdiff entries check the old file, patch
 * it and hash the result. Link entries extract symlinks, hard links and directories by their own
 * kind, and Zucchini entries stage the member beside its target with a ".zupatch" suffix. Each
 * test builds a tar with TarWriter, whose members live under "files/", runs it through apply_one
 * or apply from EntriesTest, and then checks the new tree, the file modes and the exact error
 * values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "delta_update/tests/apply/entries_test_helpers.hpp"
#include "tests/support/bsdiff_stream.hpp"
#include "tests/support/planted_fifo.hpp"

namespace delta_update::entries_test {
namespace {

using support::IoErrorKind;
using tests::support::read_file;
using tests::support::TarHeader;
using tests::support::TarWriter;
using tests::support::write_file;

// Returns the I/O error inside a DeltaError, or null when the error is of another kind, so tests
// can compare its kind or display text.
const support::IoError* io_error(const DeltaError& error) {
  const auto* io = error.get_if<DeltaError::Io>();
  return io ? &io->error : nullptr;
}

// Builds a body of the given size whose bytes cycle through 0..252, so misplaced or dropped chunks
// change the content; for example, byte 253 is 0 again.
std::string body_of(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 253);
  return out;
}

class ArchiveEntryTest : public EntriesTest {};

// The member's mode 04755 loses its set-user-ID bit and lands as 0755.
TEST_F(ArchiveEntryTest, NewFileIsWrittenWithItsModeMasked) {
  const auto tar = TarWriter().file("files/a/b/c.txt", "hello", 04755).finish().bytes();
  ASSERT_TRUE(apply_one(tar, "a/b/c.txt", new_entry("hello")).has_value());
  EXPECT_EQ(read_file(new_dir() / "a/b/c.txt"), "hello");
  EXPECT_EQ(mode_of(new_dir() / "a/b/c.txt"), 0755u);
  EXPECT_EQ(mode_of(new_dir() / "a/b"), 0755u);  // 0o777 less the creation mask
}

TEST_F(ArchiveEntryTest, NewFilesOnBothSidesOfTheThreadThreshold) {
  // The sizes are one byte under and exactly 1 MiB, so both sides of the size-based choice are
  // written and read back whole.
  for (std::size_t size : {std::size_t{1048575}, std::size_t{1048576}}) {
    const std::string name = "f" + std::to_string(size);
    const std::string body = body_of(size);
    const auto tar = TarWriter().file("files/" + name, body).finish().bytes();
    ASSERT_TRUE(apply_one(tar, name, new_entry(body)).has_value()) << size;
    EXPECT_EQ(read_file(new_dir() / name), body);
  }
}

TEST_F(ArchiveEntryTest, NewFileReplacesAnExistingOne) {
  fs::create_directories(new_dir());
  // The stale file is longer than the new body, so a missing truncation would leave its tail after
  // "fresh".
  write_file(new_dir() / "a", "left over from an earlier attempt, longer");
  ::chmod((new_dir() / "a").c_str(), 0600);
  const auto tar = TarWriter().file("files/a", "fresh", 0640).finish().bytes();
  // The new mode 0640 replaces the stale file's 0600.
  ASSERT_TRUE(apply_one(tar, "a", new_entry("fresh")).has_value());
  EXPECT_EQ(read_file(new_dir() / "a"), "fresh");
  EXPECT_EQ(mode_of(new_dir() / "a"), 0640u);
}

TEST_F(ArchiveEntryTest, NewMemberMustBeARegularFile) {
  // Type flags '2', '5' and '7' are refused for New entries; '2' needs a link name so the header
  // is a well-formed symlink.
  const std::pair<char, std::string> kinds[] = {
      {'2', "symlink"}, {'5', "directory"}, {'7', "contiguous"}};
  for (const auto& [flag, what] : kinds) {
    SCOPED_TRACE(what);
    TarHeader header;
    header.name = "files/x";
    header.type_flag = flag;
    header.link_name = flag == '2' ? "target" : "";
    const auto tar = TarWriter().member(header).finish().bytes();
    const auto r = apply_one(tar, "x", new_entry(""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kNewFileMustBeRegular));
    // symlink_status is used so that a dangling symlink would also count as written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir() / "x")));
  }
  // The NUL type flag of old archives is a regular file.
  TarHeader old_style;
  old_style.name = "files/y";
  // A NUL type flag, as old archives use, is accepted as a regular file.
  old_style.type_flag = '\0';
  const auto tar = TarWriter().member(old_style, "old").finish().bytes();
  EXPECT_TRUE(apply_one(tar, "y", new_entry("old")).has_value());
}

TEST_F(ArchiveEntryTest, UpperCaseHashNeverMatchesAndTheFileStays) {
  // Hashes compare case-sensitively, so the upper-case form of the real digest fails.
  std::string upper = support::sha256_hex("data");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto tar = TarWriter().file("files/lib/x.so", "data").finish().bytes();
  const auto r = apply_one(tar, "lib/x.so", {ManifestEntry::New{FileHash::sha256(upper)}});
  ASSERT_FALSE(r.has_value());
  const std::string path = (new_dir() / "lib/x.so").string();
  EXPECT_EQ(r.error(),
            DeltaError::patch_failed("expected hash '" + upper + "' for '\"" + path +
                                     "\"', actually '" + support::sha256_hex("data") + "'"));
  // The mismatching file is left on disk rather than removed.
  EXPECT_EQ(read_file(new_dir() / "lib/x.so"), "data");
}

TEST_F(ArchiveEntryTest, NewMemberEndingEarlyFailsToWriteTheEntireFile) {
  TarHeader header;
  header.name = "files/short";
  header.size = 100;
  // The header declares 100 bytes but only 10 follow and no end blocks come after them, so the
  // write reports UnexpectedEof.
  const std::string tar = tests::support::tar_header_block(header) + "only ten b";
  const auto r = apply_one(tar, "short", new_entry("only ten b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DeltaError::io(support::IoError::custom(IoErrorKind::UnexpectedEof,
                                                               "failed to write entire file")));
}

TEST_F(ArchiveEntryTest, UnreadableModeIsIgnoredForNewButFailsBsdiff) {
  TarHeader header;
  header.name = "files/n";
  // A mode field that is not a number makes New entries fall back to a default mode, while the
  // Bsdiff path reads the mode and fails.
  header.raw_mode = "bogus";
  header.size = 3;
  const auto tar_new = TarWriter().member(header, "new").finish().bytes();
  ASSERT_TRUE(apply_one(tar_new, "n", new_entry("new")).has_value());
  EXPECT_EQ(mode_of(new_dir() / "n"), 0644u);  // 0o666 less the creation mask

  put_file(old_dir() / "b", "hello");
  // A diff of five zero bytes keeps "hello" unchanged; " world" is appended as extra bytes.
  const std::string patch = tests::support::encode_bsdiff_step(std::string(5, '\0'), " world", 0);
  header.name = "files/b";
  header.size = patch.size();
  const auto tar_bsdiff = TarWriter().member(header, patch).finish().bytes();
  const auto r = apply_one(tar_bsdiff, "b", bsdiff_entry("hello", "hello world"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(io_error(r.error()), nullptr);
  EXPECT_EQ(io_error(r.error())->display(),
            "numeric field was not a number: bogus when getting mode for files/b");
}

TEST_F(ArchiveEntryTest, BsdiffRebuildsTheFileWithoutTheSpecialModeBits) {
  put_file(old_dir() / "bin/tool", "hello");
  const std::string patch =
      tests::support::encode_bsdiff_step(std::string("\0\0\0\0\x01", 5), " world", 0);
  const auto tar = TarWriter().file("files/bin/tool", patch, 04755).finish().bytes();
  ASSERT_TRUE(apply_one(tar, "bin/tool", bsdiff_entry("hello", "hellp world")).has_value());
  EXPECT_EQ(read_file(new_dir() / "bin/tool"), "hellp world");
  // No set-user-ID bit, although this process could set it.
  EXPECT_EQ(mode_of(new_dir() / "bin/tool"), 0755u);
}

// No kind of entry writes the set-user-ID, set-group-ID or sticky bit, which
// a process running as root could otherwise give to a file it writes.
TEST_F(ArchiveEntryTest, NoEntryKindWritesTheSpecialModeBits) {
  put_file(old_dir() / "patched", "hello");
  // Five zero diff bytes and no extra bytes rebuild "hello" unchanged.
  const std::string patch = tests::support::encode_bsdiff_step(std::string(5, '\0'), "", 0);
  const auto tar = TarWriter()
                       .file("files/new", "new", 07755)
                       .file("files/patched", patch, 07755)
                       .file("files/linked", "linked", 07755)
                       .directory("files/dir", 07755)
                       .file("files/staged", "patch", 07755)
                       .finish()
                       .bytes();
  // Each member carries mode 07755, and every entry kind must strip the high bits to 0755.
  ASSERT_TRUE(apply(tar, {{"new", new_entry("new")},
                          {"patched", bsdiff_entry("hello", "hello")},
                          {"linked", link_entry()},
                          {"dir", link_entry()},
                          {"staged", zucchini_entry()}})
                  .has_value());
  // The Zucchini entry is staged, so its mode is checked on "staged.zupatch".
  for (const char* name : {"new", "patched", "linked", "dir", "staged.zupatch"}) {
    EXPECT_EQ(mode_of(new_dir() / name), 0755u) << name;
  }
}

TEST_F(ArchiveEntryTest, BsdiffChecksTheOldFileBeforeWriting) {
  // The old file holds "changed" while the manifest expects the hash of "original", so the check
  // fails before any new file appears.
  put_file(old_dir() / "a", "changed");
  const auto tar = TarWriter().file("files/a", "").finish().bytes();
  const auto r = apply_one(tar, "a", bsdiff_entry("original", ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            DeltaError::patch_failed("expected hash '" + support::sha256_hex("original") +
                                     "' for '\"" + (old_dir() / "a").string() + "\"', actually '" +
                                     support::sha256_hex("changed") + "'"));
  EXPECT_FALSE(fs::exists(new_dir() / "a"));

  // With no old file at all, the error is an I/O error of kind NotFound.
  const auto missing =
      apply_one(TarWriter().file("files/m", "").finish().bytes(), "m", bsdiff_entry("x", ""));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(io_error(missing.error())->kind(), IoErrorKind::NotFound);
}

TEST_F(ArchiveEntryTest, BsdiffRefusesAnOldFileThatIsAFifoUnread) {
  fs::create_directories(old_dir());
  // released_a_reader stays false only if nothing opened the FIFO to read it, so the file-type
  // check has to come before any read.
  tests::support::PlantedFifo fifo(old_dir() / "p");
  const auto tar = TarWriter().file("files/p", "").finish().bytes();
  const auto r = apply_one(tar, "p", bsdiff_entry("", ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DeltaError::io(support::IoError::custom(IoErrorKind::InvalidInput,
                                                               "not a regular file")));
  EXPECT_FALSE(fifo.released_a_reader());
  EXPECT_FALSE(fs::exists(new_dir() / "p"));
}

TEST_F(ArchiveEntryTest, BsdiffResultIsHashedAndPatchErrorsAreIo) {
  put_file(old_dir() / "a", "hello");
  const std::string patch = tests::support::encode_bsdiff_step(std::string(5, '\0'), "", 0);
  auto entry = bsdiff_entry("hello", "hello");
  // The patch's expected hash is replaced by "ff", so the rebuilt "hello" is hashed and the
  // mismatch names the new file.
  entry.get<ManifestEntry::Bsdiff>().patch.hash = FileHash::sha256("ff");
  const auto wrong = apply_one(TarWriter().file("files/a", patch).finish().bytes(), "a", entry);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            DeltaError::patch_failed("expected hash 'ff' for '\"" + (new_dir() / "a").string() +
                                     "\"', actually '" + support::sha256_hex("hello") + "'"));

  // One byte after a complete patch is an I/O error of kind Other, not a hash mismatch.
  const auto trailing = apply_one(TarWriter().file("files/a", patch + "!").finish().bytes(), "a",
                                  bsdiff_entry("hello", "hello"));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error(), DeltaError::io(support::IoError::custom(IoErrorKind::Other,
                                                                      "patch has trailing bytes")));
}

TEST_F(ArchiveEntryTest, DeletedAndExistingEntriesHaveNoMember) {
  const auto tar = TarWriter().file("files/a/x", "x").finish().bytes();
  // Deleted and Existing entries must not have an archive member; finding one is a format error,
  // and nothing is created in the new tree.
  for (const ManifestEntry& entry :
       {ManifestEntry{ManifestEntry::Deleted{}},
        ManifestEntry{ManifestEntry::Existing{FileHash::sha256("x")}}}) {
    const auto r = apply_one(tar, "a/x", entry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kManifestTypeMustBeNew));
    EXPECT_FALSE(fs::exists(new_dir()));
  }
}

TEST_F(ArchiveEntryTest, LinkMembersAreExtractedByTheirOwnKind) {
  TarHeader fifo;
  fifo.name = "files/fifo";
  fifo.type_flag = '6';
  fifo.mode = 0600;
  TarHeader global;
  global.name = "files/global";
  global.type_flag = 'g';
  // Mixes a directory whose 02775 mode loses its set-group-ID bit, a file, a relative symlink, a
  // hard link to an earlier member, a FIFO member and a pax global record.
  const auto tar = TarWriter()
                       .directory("files/share", 02775)
                       .file("files/share/data", "bytes", 0604)
                       .symlink("files/share/link", "data")
                       .hard_link("files/share/hard", "files/share/data")
                       .member(fifo)
                       .member(global, tests::support::pax_record("comment", "x"))
                       .file("files/after-global", "g")
                       .finish()
                       .bytes();
  ASSERT_TRUE(apply(tar, {{"share", link_entry()},
                          {"share/data", link_entry()},
                          {"share/link", link_entry()},
                          {"share/hard", link_entry()},
                          {"fifo", link_entry()},
                          {"global", link_entry()},
                          {"after-global", link_entry()}})
                  .has_value());
  EXPECT_TRUE(fs::is_directory(new_dir() / "share"));
  EXPECT_EQ(mode_of(new_dir() / "share"), 0775u);
  EXPECT_EQ(read_file(new_dir() / "share/data"), "bytes");
  EXPECT_EQ(mode_of(new_dir() / "share/data"), 0604u);
  EXPECT_EQ(fs::read_symlink(new_dir() / "share/link"), fs::path("data"));
  // The hard link and its target are the same file, not two copies.
  EXPECT_TRUE(fs::equivalent(new_dir() / "share/hard", new_dir() / "share/data"));
  // Other kinds are written as regular files.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(new_dir() / "fifo")));
  EXPECT_EQ(mode_of(new_dir() / "fifo"), 0600u);
  // A global extension record writes nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir() / "global")));
  // The member after the global record is still extracted, so the record does not stop iteration.
  EXPECT_EQ(read_file(new_dir() / "after-global"), "g");
}

TEST_F(ArchiveEntryTest, LinkMembersReplaceFilesAndLinks) {
  // Each target already exists: a file, a file about to become a symlink, and a symlink about to
  // become a regular file.
  fs::create_directories(new_dir() / "d");
  write_file(new_dir() / "file", "old");
  write_file(new_dir() / "link", "old");
  fs::create_symlink("elsewhere", new_dir() / "d/sym");
  const auto tar = TarWriter()
                       .file("files/file", "new")
                       .symlink("files/link", "file")
                       .file("files/d/sym", "regular now")
                       .directory("files/d")
                       .finish()
                       .bytes();
  ASSERT_TRUE(apply(tar, {{"file", link_entry()},
                          {"link", link_entry()},
                          {"d/sym", link_entry()},
                          {"d", link_entry()}})
                  .has_value());
  EXPECT_EQ(read_file(new_dir() / "file"), "new");
  EXPECT_EQ(fs::read_symlink(new_dir() / "link"), fs::path("file"));
  EXPECT_EQ(read_file(new_dir() / "d/sym"), "regular now");
}

TEST_F(ArchiveEntryTest, LinkExtractionErrorsCarryTheirTexts) {
  fs::create_directories(new_dir());
  write_file(new_dir() / "plain", "x");
  // A directory member over an existing regular file fails with EEXIST, reported as kind
  // AlreadyExists.
  const auto dir_on_file =
      apply_one(TarWriter().directory("files/plain").finish().bytes(), "plain", link_entry());
  ASSERT_FALSE(dir_on_file.has_value());
  EXPECT_EQ(io_error(dir_on_file.error())->display(),
            "File exists (os error 17) when creating dir " + (new_dir() / "plain").string());
  EXPECT_EQ(io_error(dir_on_file.error())->kind(), IoErrorKind::AlreadyExists);

  // A hard link naming a member that was never extracted fails with ENOENT; the message gives the
  // link name before the destination.
  const auto missing = apply_one(TarWriter().hard_link("files/h", "files/nothing").finish().bytes(),
                                 "h", link_entry());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(io_error(missing.error())->display(),
            "No such file or directory (os error 2) when hard linking files/nothing to " +
                (new_dir() / "h").string());

  TarHeader empty_link;
  empty_link.name = "files/s";
  empty_link.type_flag = '2';
  const auto tar = TarWriter().member(empty_link).finish().bytes();
  const auto empty = apply_one(tar, "s", link_entry());
  ASSERT_FALSE(empty.has_value());
  // The expected message embeds the whole 512-byte header block, decoded as lossy UTF-8.
  const std::string header = support::utf8_lossy(std::string_view(tar.data(), 512));
  EXPECT_EQ(io_error(empty.error())->display(), "symlink destination for " + header + " is empty");

  // The same header with flag '1' and no link name is a hard link with nothing to link to.
  empty_link.type_flag = '1';
  const auto tar_hard = TarWriter().member(empty_link).finish().bytes();
  const auto no_name = apply_one(tar_hard, "s", link_entry());
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(io_error(no_name.error())->display(),
            "hard link listed for " + support::utf8_lossy(std::string_view(tar_hard.data(), 512)) +
                " but no link name found");
}

TEST_F(ArchiveEntryTest, LinkFileEndingEarlyFailsToUnpack) {
  TarHeader header;
  header.name = "files/short";
  header.size = 100;
  // Same truncated member as for New entries, but the Link path reports a failure to unpack of
  // kind Other.
  const std::string tar = tests::support::tar_header_block(header) + "0123456789";
  const auto r = apply_one(tar, "short", link_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DeltaError::io(support::IoError::custom(
                           IoErrorKind::Other, "failed to unpack `files/short` into `" +
                                                   (new_dir() / "short").string() + "`")));
}

TEST_F(ArchiveEntryTest, ZucchiniPatchIsStagedNextToItsTarget) {
  const auto tar = TarWriter().file("files/app/bin/tool", "patch bytes", 0600).finish().bytes();
  ASSERT_TRUE(apply_one(tar, "app/bin/tool", zucchini_entry()).has_value());
  EXPECT_EQ(read_file(new_dir() / "app/bin/tool.zupatch"), "patch bytes");
  // Only the staged patch is written; the target itself is not created.
  EXPECT_FALSE(fs::exists(new_dir() / "app/bin/tool"));
}

// The patcher reads the staged patch by its path, so it is never a link.
TEST_F(ArchiveEntryTest, ZucchiniMemberMustBeARegularFile) {
  fs::create_directories(outside());
  TarWriter tar;
  // The symlink points outside the tree; following it would write there.
  tar.symlink("files/app/tool", (outside() / "f").string()).finish();
  const auto r = apply_one(tar.bytes(), "app/tool", zucchini_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DeltaError::invalid_format(invalid_format::kZucchiniPatchMustBeRegular));
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir() / "app/tool.zupatch")));
}

TEST_F(ArchiveEntryTest, ZucchiniPathWithoutFileNameIsRefused) {
  // Each path has no final file name, so no ".zupatch" suffix can be appended; "" and "." name the
  // tree root itself.
  for (const char* rel : {"..", "a/..", "", "."}) {
    SCOPED_TRACE(rel);
    const auto tar = TarWriter().file(std::string("files/") + rel, "p").finish().bytes();
    const auto r = apply_one(tar, rel, zucchini_entry());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              DeltaError::invalid_format(invalid_format::kArchiveCouldNotAppendPatchSuffix));
  }
  EXPECT_FALSE(fs::exists(new_dir()));
  expect_outside_untouched();
}

}  // namespace
}  // namespace delta_update::entries_test
