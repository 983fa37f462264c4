#include "tests/hostile/e2e_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"

extern char** environ;

namespace tests::hostile {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  static const char* const kCleared[] = {
      "DISPLAY",   "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
      "all_proxy", "ALL_PROXY",       "no_proxy",   "NO_PROXY",    "LD_PRELOAD"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    bool cleared = extra.count(name) > 0 || name.starts_with("UB_ENOSPC_");
    for (const char* c : kCleared) cleared = cleared || name == c;
    if (!cleared) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

void collect(int out_fd, int err_fd, Outcome& outcome) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::string permissions(const struct stat& st) { return fmt::format("{:o}", st.st_mode & 07777); }

}  // namespace

Outcome run_captured(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(extra);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe2 failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Outcome outcome;
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    outcome.err = fmt::format("posix_spawn: {}", std::strerror(spawned));
    return outcome;
  }
  collect(out_pipe[0], err_pipe[0], outcome);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TreeListing list_tree(const fs::path& dir) {
  TreeListing listing;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return listing;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) die("cannot list " + dir.string() + ": " + ec.message());
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) die("cannot lstat " + path.string());
    std::string entry;
    if (S_ISDIR(st.st_mode)) {
      entry = "dir " + permissions(st);
    } else if (S_ISREG(st.st_mode)) {
      entry = fmt::format("file {} {}", permissions(st),
                          tests::support::sha256_hex(tests::support::read_file(path)));
    } else if (S_ISLNK(st.st_mode)) {
      entry = "link " + fs::read_symlink(path).string();
    } else {
      entry = "other " + permissions(st);
    }
    listing.emplace(path.lexically_relative(dir).string(), std::move(entry));
  }
  return listing;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) die("cannot copy " + from.string() + ": " + ec.message());
}

Release::Release(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_ / "packages"); }

PackageRef Release::add_package(const std::string& name, std::string_view bytes) const {
  tests::support::write_file(dir_ / "packages" / name, bytes);
  return PackageRef{tests::support::sha256_hex(bytes), bytes.size(),
                    std::string(update_service::kBasePlaceholder) + "packages/" + name};
}

void Release::set_manifest(std::string_view text) const {
  tests::support::write_file(dir_ / "manifest.json", text);
}

std::string host_package_json(const Version& version, const PackageRef& package) {
  return fmt::format(
      R"({{"host_version":[{},{},{}],"package_sha256":"{}","package_size":{},"url":"{}"}})",
      version[0], version[1], version[2], package.sha256, package.size, package.url);
}

std::string module_package_json(const Version& host_version, std::uint32_t module_version,
                                const PackageRef& package) {
  return fmt::format(R"({{"host_version":[{},{},{}],"module_version":{},"package_sha256":"{}",)"
                     R"("package_size":{},"url":"{}"}})",
                     host_version[0], host_version[1], host_version[2], module_version,
                     package.sha256, package.size, package.url);
}

std::string manifest_json(const std::string& full, const std::vector<std::string>& deltas,
                          const std::string& modules, const std::string& required_modules) {
  return fmt::format(
      R"({{"full":{},"deltas":[{}],"modules":{},"required_modules":{},"metadata_version":1}})",
      full, fmt::join(deltas, ","), modules, required_modules);
}

}  // namespace tests::hostile
