// Hostile packages and installed trees that go past the package format: a
// Zucchini old file that is a FIFO, a staged patch that is a link, an
// installed version whose tree links a directory outside the root, and
// packages of a few KiB that unpack to gigabytes. Each run fails at once
// with its reason, reads and writes nothing outside the root and leaves the
// state database free for the next run.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/hostile/e2e_support.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/planted_fifo.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace tests::hostile {
namespace {

namespace fs = std::filesystem;
using tests::support::PackageDescription;
using tests::support::TreeSnapshot;

constexpr std::string_view kPatch = "append +v2\n";
const std::string kEscapes = "path escapes the tree";

class HostilePackage : public SentinelSuite<> {
 protected:
  void SetUp() override {
    SentinelSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(bin_);
    fs::create_symlink(FAKE_ZUCCHINI, bin_ / "zucchini");
  }

  // The program with the stand-in patcher first on its PATH.
  Outcome run() const {
    const char* path = std::getenv("PATH");
    return run_at(root_, installed_->service().base_url(),
                  {{"PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin")},
                   {"FAKE_ZUCCHINI_LOG", log_.string()}});
  }

  void serve_delta(const PackageDescription& delta) const {
    release().serve_delta("hostile.pkg", delta.plain_package(1));
  }

  // After a failed run: a harmless package installs, so the failed one left
  // the state database unlocked.
  void expect_next_run_installs() const {
    release().serve_full("good.pkg",
                         PackageDescription().add_new("bin/app", "app 1.0.1").plain_package(1));
    const Outcome next = run();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "app-1.0.1\n");
  }

  bool patcher_ran() const { return fs::exists(log_); }

  // Whether any file of the staging tree holds `body`.
  bool staged_file_holds(const std::string& body) const {
    const fs::path staging = root_ / ".app-1.0.1.installing";
    if (!fs::exists(staging)) return false;
    const std::string hash = tests::support::sha256_hex(body);
    for (const auto& [path, entry] : tests::support::snapshot_tree_with_contents(staging)) {
      if (entry.kind == 'f' && entry.data == hash) return true;
    }
    return false;
  }

  fs::path bin_ = sentinel_ / "bin";
  fs::path log_ = sentinel_ / "patcher.log";
};

// A FIFO is never handed to the patcher: the run fails at once instead of
// waiting on it, and the next run proceeds.
TEST_F(HostilePackage, AZucchiniOldFileThatIsAFifoFailsAtOnce) {
  tests::support::PlantedFifo fifo(root_ / "app-1.0.0" / "lib" / "pipe");
  PackageDescription delta;
  delta.add_new("bin/app", "app 1.0.1").add_zucchini("lib/pipe", "", "+v2", kPatch);
  serve_delta(delta);

  const Outcome failed = run();
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("not a regular file"), std::string::npos) << failed.err;
  EXPECT_FALSE(patcher_ran());
  EXPECT_FALSE(fifo.released_a_reader());
  expect_next_run_installs();
}

// A staged patch that is a link would have the patcher read what it points
// at.
TEST_F(HostilePackage, AZucchiniPatchMemberThatIsALinkFailsAtOnce) {
  tests::support::write_file(decoy_ / "patch", std::string(kPatch));
  const TreeSnapshot before = outside();
  PackageDescription delta;
  delta.add_new("bin/app", "app 1.0.1");
  delta.entry("lib/data.txt",
              tests::support::patch_entry_json("Zucchini", "data 1.0.0", "data 1.0.0+v2", kPatch));
  delta.members().symlink("files/lib/data.txt", (decoy_ / "patch").string());
  serve_delta(delta);

  const Outcome failed = run();
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("zucchini patch must be a regular tar entry"), std::string::npos)
      << failed.err;
  EXPECT_FALSE(patcher_ran());
  EXPECT_EQ(outside(), before);
  expect_next_run_installs();
}

// The installed version's tree links a directory outside the root. No entry
// of a delta reads through it; a link that stays inside the tree still
// serves an unchanged file.
TEST_F(HostilePackage, ADeltaNeverReadsThroughALinkOutOfTheInstalledTree) {
  fs::create_directory_symlink(decoy_, root_ / "app-1.0.0" / "shared");
  const TreeSnapshot before = outside();
  const struct {
    const char* name;
    PackageDescription delta;
  } cases[] = {
      {"Existing", PackageDescription()
                       .add_new("bin/app", "app 1.0.1")
                       .add_existing("shared/victim", "precious")},
      {"Bsdiff", PackageDescription()
                     .add_new("bin/app", "app 1.0.1")
                     .add_bsdiff("shared/victim", "precious", "patched!")},
      {"Zucchini", PackageDescription()
                       .add_new("bin/app", "app 1.0.1")
                       .add_zucchini("shared/victim", "precious", "precious+v2", kPatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_delta(c.delta);
    const Outcome failed = run();
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find(kEscapes), std::string::npos) << failed.err;
    EXPECT_FALSE(patcher_ran());
    EXPECT_FALSE(staged_file_holds("precious"));
    EXPECT_FALSE(staged_file_holds("patched!"));
    EXPECT_EQ(outside(), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "app-1.0.1")));
  }

  fs::create_directory_symlink("lib", root_ / "app-1.0.0" / "libs");
  serve_delta(PackageDescription()
                  .add_new("bin/app", "app 1.0.1")
                  .add_existing("libs/data.txt", "data 1.0.0"));
  const Outcome inside = run();
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(inside.out, "app-1.0.1\n");
  EXPECT_FALSE(fs::is_symlink(root_ / "app-1.0.1" / "libs"));
  EXPECT_EQ(tests::support::read_file(root_ / "app-1.0.1" / "libs" / "data.txt"), "data 1.0.0");
  EXPECT_EQ(outside(), before);
}

// The archive of a package of the first member's manifest, then one member
// of `size` zeros, as one brotli stream of a few KiB.
std::string package_with_zeros(const PackageDescription& manifest, const std::string& path,
                               std::uint64_t size) {
  tests::support::TarWriter head;
  head.file("delta_manifest.json", manifest.manifest_json());
  tests::support::TarHeader header;
  header.name = path;
  header.size = size;
  const std::string member = tests::support::tar_header_block(header);
  const std::uint64_t padding = (512 - size % 512) % 512;
  return tests::support::brotli_compress_with_zeros(head.bytes() + member, size + padding,
                                                    std::string(1024, '\0'), 9);
}

// The install root on a small file system of its own.
class HostilePackageOnASmallDisk : public HostilePackage {
 protected:
  static constexpr std::uint64_t kDiskBytes = 16 * 1024 * 1024;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(root_);
    const std::string options = "size=" + std::to_string(kDiskBytes);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    HostilePackage::SetUp();
  }
  void TearDown() override {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(root_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  bool mounted_ = false;
};

TEST_F(HostilePackageOnASmallDisk, APackageThatUnpacksPastTheDiskIsRefusedBeforeWriting) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  const TreeSnapshot before = outside();
  const std::uint64_t free_before = free_bytes();

  PackageDescription full;
  full.entry("bin/app", tests::support::new_entry_json(std::string(0, '\0')));
  const std::string bomb = package_with_zeros(full, "files/bin/app", kGiB);
  ASSERT_LT(bomb.size(), 8u * 1024);
  release().serve_full("bomb.pkg", bomb);
  const Outcome first = run();
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_NE(first.err.find("the package writes 1073741824 bytes but only "), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("bytes are free for the new tree"), std::string::npos) << first.err;
  EXPECT_GT(free_bytes(), free_before / 2);

  // A staged patch far larger than the file it stands for.
  PackageDescription delta;
  delta.entry("lib/data.txt", R"({"Zucchini":{"src_hash":{"Sha256":")" +
                                  tests::support::sha256_hex("data 1.0.0") +
                                  R"("},"delta_hash":{"Sha256":"00"},"hash":{"Sha256":"00"},)"
                                  R"("length":16}})");
  release().serve_delta("bomb.pkg", package_with_zeros(delta, "files/lib/data.txt", kGiB / 2));
  const Outcome second = run();
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("the package writes 536870912 bytes but only "), std::string::npos)
      << second.err;
  EXPECT_FALSE(patcher_ran());
  EXPECT_GT(free_bytes(), free_before / 2);
  EXPECT_EQ(outside(), before);
}

}  // namespace
}  // namespace tests::hostile
