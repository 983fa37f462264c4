// `apply` of a whole package (the input) against a fixed installed tree.
// Everything lives in a sentinel directory:
//
//   sentinel/old/            the installed tree, which must stay unchanged
//   sentinel/package         the input
//   sentinel/nest/nest/new   the tree being built
//
// After each input nothing else may exist in the sentinel or the nest
// directories, no file of the new tree may be the old tree's or the
// package's file under another name, and the new tree is removed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "delta_update/src/apply/apply.hpp"
#include "fuzz/fixed_inputs.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;

// A name the deferred pass looks for on the search path and never finds,
// so Zucchini entries fail without starting a process.
constexpr const char* kNoZucchini = "ub-fuzz-no-zucchini-patcher";

struct Sentinel {
  fs::path root;
  fs::path old_dir;
  fs::path package;
  fs::path nest;
  fs::path new_dir;
};

// Types and contents, by relative path; links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[rel] = "dir";
    } else {
      std::string body;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      FUZZ_CHECK(fd >= 0);
      char buffer[8192];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) body.append(buffer, n);
      ::close(fd);
      out[rel] = "file " + body;
    }
  }
  FUZZ_CHECK(!ec);
  return out;
}

std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Removes a tree that may hold directories without permissions.
void force_remove(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) force_remove(entry.path());
    FUZZ_CHECK(::rmdir(path.c_str()) == 0);
  } else {
    FUZZ_CHECK(::unlink(path.c_str()) == 0);
  }
}

std::set<std::pair<dev_t, ino_t>> inodes_of(const fs::path& root) {
  std::set<std::pair<dev_t, ino_t>> out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

void write_all(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

const Sentinel& sentinel() {
  static const Sentinel made = [] {
    std::string pattern = (fs::temp_directory_path() / "ub-fuzz-apply-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    Sentinel s;
    s.root = pattern;
    s.old_dir = s.root / "old";
    s.package = s.root / "package";
    s.nest = s.root / "nest";
    s.new_dir = s.nest / "nest" / "new";
    fs::create_directories(s.nest / "nest");
    for (const auto& file : fuzz::old_tree()) {
      const fs::path path = s.old_dir / file.path;
      fs::create_directories(path.parent_path());
      if (file.symlink) {
        fs::create_symlink(file.body, path);
      } else {
        write_all(path, file.body);
      }
    }
    std::atexit([] { force_remove(sentinel().root); });
    return s;
  }();
  return made;
}

const std::map<std::string, std::string>& old_snapshot() {
  static const std::map<std::string, std::string> snap = snapshot(sentinel().old_dir);
  return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sentinel& s = sentinel();
  (void)old_snapshot();
  write_all(s.package, std::string_view(reinterpret_cast<const char*>(data), size));

  delta_update::ApplyOptions options;
  options.zucchini_path = kNoZucchini;
  delta_update::TaskProgressReporter reporter{
      updater_client::TaskKind{updater_client::TaskKind::HostInstall{}},
      [](updater_client::request_id, updater_client::UpdaterResponse) {},
      1,
      0,
  };
  auto result = delta_update::apply(options, s.old_dir, s.new_dir, s.package, std::move(reporter));
  if (!result) (void)result.error().display();

  FUZZ_CHECK((entry_names(s.root) == std::set<std::string>{"old", "package", "nest"}));
  FUZZ_CHECK((entry_names(s.nest) == std::set<std::string>{"nest"}));
  const auto inner = entry_names(s.nest / "nest");
  FUZZ_CHECK(inner.empty() || inner == std::set<std::string>{"new"});
  FUZZ_CHECK(snapshot(s.old_dir) == old_snapshot());

  if (!inner.empty()) {
    auto outside = inodes_of(s.old_dir);
    struct stat st {};
    FUZZ_CHECK(::lstat(s.package.c_str(), &st) == 0);
    outside.emplace(st.st_dev, st.st_ino);
    for (const auto& inode : inodes_of(s.new_dir)) FUZZ_CHECK(!outside.contains(inode));
    force_remove(s.new_dir);
  }
  return 0;
}
