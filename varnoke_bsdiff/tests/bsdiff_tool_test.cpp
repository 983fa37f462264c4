// Checks patches made by Debian's `bsdiff` program, converted to the raw
// stream, against the file they were made for. That program refuses empty
// files, so every pair here has bytes on both sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/byte_stream.hpp"
#include "tests/support/bsdiff_stream.hpp"
#include "tests/support/temp_dir.hpp"
#include "varnoke_bsdiff/src/bsdiff_patch.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace varnoke_bsdiff {
namespace {

using tests::support::convert_bsdiff40;
using tests::support::read_file;
using tests::support::TempDir;
using tests::support::write_file;

// Each byte is a random raw byte when rng() % 7 == 0, otherwise one of 'a' to 'd'; the small
// alphabet makes long repeats likely, which gives the diff matches to find.
std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return out;
}

struct FilePair {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
};

std::vector<FilePair> file_pairs() {
  // A fixed seed makes every pair the same on every run.
  std::mt19937_64 rng(42);
  const std::string base = random_bytes(150'000, rng);
  // Keeps bytes 0 to 40 000, replaces the 5 000 bytes from 40 000 to 45 000 with 3 000 new ones
  // and keeps the rest, so the edited file is 148 000 bytes.
  std::string edited = base.substr(0, 40'000) + random_bytes(3'000, rng) + base.substr(45'000);
  // XOR with 0x20 changes every 4 093rd byte from offset 1 000 on; for the letters 'a' to 'd' it
  // changes their case.
  for (std::size_t i = 1'000; i < edited.size(); i += 4'093) edited[i] ^= 0x20;
  // A rotation: the last 50 000 bytes, then the first 100 000, with the same length as base.
  const std::string moved = base.substr(100'000) + base.substr(0, 100'000);
  // The old side of "nearly everything new" is the single byte "z", because the tool refuses empty
  // files.
  return {
      {"scattered edits, an insertion and a deletion", base, edited},
      {"blocks moved around", base, moved},
      {"identical files", base, base},
      {"nearly everything new", "z", random_bytes(20'000, rng)},
      {"grown at the end", base.substr(0, 60'000), base.substr(0, 60'000) + base.substr(10, 9'000)},
  };
}

TEST(BsdiffTool, ConvertedPatchesRebuildTheNewFile) {
  for (const auto& pair : file_pairs()) {
    SCOPED_TRACE(pair.name);
    // A fresh directory for each pair, so no file from an earlier pair is read.
    TempDir dir;
    const std::string old_path = dir / "old";
    const std::string new_path = dir / "new";
    const std::string patch_path = dir / "patch";
    write_file(old_path, pair.old_bytes);
    write_file(new_path, pair.new_bytes);
    ASSERT_EQ(tests::support::run_program({"bsdiff", old_path, new_path, patch_path}), 0)
        << "bsdiff failed (tools/deps.sh installs it)";

    // The raw patch gives the new file's size and the stream the patch applier reads.
    auto raw = convert_bsdiff40(read_file(patch_path));
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->new_size, pair.new_bytes.size());

    const int fd = ::open(old_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FdOldFile old(fd);
    support::MemoryReader patch(raw->stream);
    std::string rebuilt;
    StringWriter writer(rebuilt);
    // The patch is read from memory and the old file through its descriptor, and the rebuilt bytes
    // are appended to `rebuilt`.
    auto result = apply_bsdiff_patch(raw->new_size, patch, old, writer);
    ::close(fd);
    // The descriptor is already closed here, so a failing ASSERT, which returns from the test,
    // leaves nothing open.
    ASSERT_TRUE(result) << result.error().debug();
    // A plain comparison with a size message, so a failure does not print two strings of up to 150
    // 000 bytes.
    EXPECT_TRUE(rebuilt == pair.new_bytes)
        << "rebuilt " << rebuilt.size() << " bytes, want " << pair.new_bytes.size();
  }
}

}  // namespace
}  // namespace varnoke_bsdiff
