// An install root that someone else can write to: links and FIFOs planted
// below it, its staging tree swapped while a download is held, a host whose
// "modules" leads out of it, a leftover staging tree deeper than one
// descriptor per level allows. The program must fail or succeed without
// reading, writing or removing anything outside the root.

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/os/file_io.hpp"
#include "tests/hostile/e2e_support.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/planted_fifo.hpp"

namespace tests::hostile {
namespace {

namespace fs = std::filesystem;
using tests::support::PackageDescription;
using tests::support::TreeSnapshot;
using tests::support::write_file;

constexpr std::string_view kLinkRefused = "a symbolic link there or on the way is not followed";

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class HostileRoot : public SentinelSuite<> {
 protected:
  void SetUp() override {
    SentinelSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(decoy_ / "mod-1" / "mod");
    write_file(decoy_ / "mod-1" / "mod" / "keep", "the user's own");
    outside_before_ = outside_root();
  }
  void TearDown() override { installed_->service().clear_faults(); }

  // 1.0.1 as the full package "target.pkg".
  static PackageRef serve_target() {
    return release().serve_full(
        "target.pkg", PackageDescription().add_new("bin/app", "app 1.0.1").plain_package());
  }
  // The installed host 1.0.0 with the module "mod" at version 1 required.
  static void serve_module(std::string_view package_bytes) {
    const PackageRef host = release().add_package("installed.pkg", installed_package());
    const PackageRef module = release().add_package("mod.pkg", package_bytes);
    release().set_manifest(manifest_json(
        host_package_json(kInstalled, host), {},
        R"({"mod":{"full":)" + module_package_json(kInstalled, 1, module) + R"(,"deltas":[]}})",
        R"(["mod"])"));
  }

  TreeSnapshot outside_before_;
};

TEST_F(HostileRoot, LinksPlantedBelowTheRootAreRefusedWithTheirPath) {
  struct Case {
    const char* name;
    const char* planted;  // the link, relative to the root
    fs::path target;
    std::string reason;
  };
  const Case cases[] = {
      {"download", "download", decoy_, std::string("download: ") + std::string(kLinkRefused)},
      {"incoming", "download/incoming", decoy_,
       std::string("download/incoming: ") + std::string(kLinkRefused)},
      {"database", "installer.db", decoy_ / "planted.db", "unable to open database file"},
  };
  serve_target();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = sentinel_ / "root" / c.name;
    copy_install_to(root);
    const fs::path link = root / c.planted;
    fs::remove(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.target, link);

    const Outcome outcome = run(root);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_TRUE(has(outcome.err, "Installation failed: ")) << outcome.err;
    EXPECT_TRUE(has(outcome.err, c.reason)) << outcome.err;
    EXPECT_EQ(outside_root(), outside_before_);
    EXPECT_EQ(tests::support::read_file(decoy_ / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A FIFO where the package is stored is not a package: it is downloaded
// again, and nothing ever waits on the FIFO with the database held.
TEST_F(HostileRoot, AFifoAtAStoredPackageIsDownloadedAgain) {
  const PackageRef target = serve_target();
  fs::create_directories(root_ / "download");
  tests::support::PlantedFifo fifo(root_ / "download" / target.sha256);

  const Outcome outcome = run(root_);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "app-1.0.1\n");
  EXPECT_FALSE(fifo.released_a_reader());
  EXPECT_EQ(tests::support::read_file(root_ / "app-1.0.1" / "bin" / "app"), "app 1.0.1");
}

// The root's own path may be a link: a user's choice, followed once.
TEST_F(HostileRoot, ARootReachedThroughALinkInstallsAndUpdates) {
  serve_target();
  const fs::path updated_link = sentinel_ / "updated-link";
  fs::create_directory_symlink(root_, updated_link);
  const Outcome updated = run(updated_link);
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "app-1.0.1\n");
  EXPECT_TRUE(fs::is_directory(root_ / "app-1.0.1"));

  const fs::path fresh = sentinel_ / "fresh";
  fs::create_directories(fresh);
  const fs::path fresh_link = sentinel_ / "fresh-link";
  fs::create_directory_symlink(fresh, fresh_link);
  const Outcome installed = run(fresh_link);
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "app-1.0.1\n");
  EXPECT_TRUE(fs::is_regular_file(fresh / "installer.db"));
  EXPECT_TRUE(fs::is_directory(fresh / "app-1.0.1"));
}

// "modules" of the installed host leads out of the root: the module is not
// written there, and the leftover of a failed module install is not removed
// there.
TEST_F(HostileRoot, AModulesLinkOutOfTheRootIsNeverFollowed) {
  const std::string module_package =
      PackageDescription().add_new("mod.txt", "mod 1").plain_package();
  {
    SCOPED_TRACE("install");
    const fs::path modules = root_ / "app-1.0.0" / "modules";
    fs::create_directory_symlink(decoy_, modules);
    serve_module(module_package);
    const Outcome outcome = run(root_);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_TRUE(has(outcome.err, "app-1.0.0/modules/mod-1/mod: " + std::string(kLinkRefused)))
        << outcome.err;
    EXPECT_EQ(outside_root(), outside_before_);
  }
  {
    SCOPED_TRACE("removal");
    const fs::path root = sentinel_ / "root" / "removal";
    copy_install_to(root);
    const fs::path modules = root / "app-1.0.0" / "modules";
    // A failed install leaves the module's record pending: the next run
    // removes its directory before installing it again.
    serve_module("not a package");
    const Outcome failed = run(root);
    ASSERT_EQ(failed.status, 1) << failed.err;
    fs::remove_all(modules);
    fs::create_directory_symlink(decoy_, modules);
    serve_module(module_package);
    const Outcome outcome = run(root);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_TRUE(has(outcome.err, "app-1.0.0/modules/mod-1: " + std::string(kLinkRefused)))
        << outcome.err;
    EXPECT_EQ(outside_root(), outside_before_);
    EXPECT_EQ(tests::support::read_file(decoy_ / "mod-1" / "mod" / "keep"), "the user's own");
  }
}

// The root belongs to an unprivileged user, the program runs as root. While
// the package download is held, the user moves the staging tree away and
// puts a link to the outside in its place.
TEST_F(HostileRoot, AStagingTreeSwappedForALinkDuringTheDownloadIsNotPublished) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the user's helper as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  fs::permissions(sentinel_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_EQ(::lchown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  serve_target();
  update_service::Fault held;
  held.gate = "held";
  installed_->service().set_fault(update_service::package_path("target.pkg"), held);
  tests::support::ChildOptions options;
  options.cleared_env.push_back("LD_PRELOAD");
  options.cleared_env.push_back("UB_ENOSPC_*");
  tests::support::Child program(
      UB_BINARY, {"--no-gui", root_.string(), "mardelle", installed_->service().base_url()},
      std::move(options));
  ASSERT_TRUE(program.started()) << program.start_error();
  ASSERT_TRUE(installed_->service().wait_at_gate("held", 1));

  const fs::path staging = root_ / ".app-1.0.1.installing";
  const std::string swap = "mv '" + staging.string() + "' '" + (root_ / "moved").string() +
                           "' && ln -s '" + decoy_.string() + "' '" + staging.string() + "'";
  tests::support::ChildOptions as_user;
  as_user.search_path = true;
  const Outcome swapped = tests::support::run_child(
      "setpriv",
      {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", "sh", "-c", swap},
      as_user);
  installed_->service().open_gate("held");
  const Outcome outcome = program.finish();
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  ASSERT_TRUE(fs::is_symlink(staging));

  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_TRUE(has(outcome.err, "is no longer the directory the host was installed into"))
      << outcome.err;
  EXPECT_EQ(outside_root(), outside_before_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "app-1.0.1")));
}

// Lowers the limit of open descriptors, which the program inherits, for its
// scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A scratch tmpfs when the test runs as root (thousands of directories are
// removed much faster there than on a disk that discards freed blocks),
// else a directory of the scratch file system.
class ScratchFileSystem {
 public:
  explicit ScratchFileSystem(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::geteuid() == 0 &&
               ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512m,nr_inodes=200k") == 0;
  }
  ~ScratchFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  ScratchFileSystem(const ScratchFileSystem&) = delete;
  ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A chain of `depth` directories "d" below `top`, two descriptors at a time.
void make_chain(const fs::path& top, int depth) {
  fs::create_directories(top);
  auto fd = ::support::os::open_at(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd->get(), "d", 0755), 0);
    auto child = ::support::os::open_at(fd->get(), "d", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(child);
    *fd = std::move(*child);
  }
}

// A failed install left a staging tree 20,000 levels deep; the next run
// clears it with a few descriptors and installs.
TEST_F(HostileRoot, AStagingTreeDeeperThanTheDescriptorLimitIsCleared) {
  const ScratchFileSystem scratch(sentinel_ / "scratch");
  const fs::path root = scratch.path() / "root";
  copy_install_to(root);
  make_chain(root / ".app-1.0.1.installing", 20000);
  if (HasFatalFailure()) return;
  serve_target();

  const DescriptorLimit limit(1024);
  const Outcome outcome = run(root);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "app-1.0.1\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "app-1.0.1" / "d")));
}

}  // namespace
}  // namespace tests::hostile
