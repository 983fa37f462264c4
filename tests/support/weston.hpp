#pragma once

// A weston with its own runtime directory and socket, for tests of Wayland
// clients.
// Header-only: it reports through gtest, which test_support does not link.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tests::support {

// Whether a client can connect to the unix socket yet (a compositor accepts
// once its event loop runs; the listen backlog holds earlier connections).
inline bool accepts_connections(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// What the shell does in a weston.
enum class ShellClient {
  Weston,
  // A stand-in for weston's shell client (panel and background) that only
  // holds its connection: at a huge scale weston's own cannot draw and dies,
  // and weston quits with it.
  StandIn,
};

// A weston with the pixman renderer and no idle timeout: headless, or in a
// window of the X display `x11_display`, without the panel there (it would
// cover windows placed at the top).
class Weston {
 public:
  explicit Weston(const std::vector<std::string>& extra_args, const std::string& x11_display = {},
                  ShellClient shell = ShellClient::Weston) {
    ::chmod(runtime_dir_.path().c_str(), 0700);
    std::vector<std::string> args = {"--use-pixman", "--socket=" + socket_name_, "--idle-time=0",
                                     "--log=" + log_path().string()};
    if (shell == ShellClient::StandIn) {
      const auto client = runtime_dir_ / "shell-client";
      write_file(client, "#!/bin/bash\nexec cat <&\"$WAYLAND_SOCKET\" >/dev/null\n");
      ::chmod(client.c_str(), 0700);
      const auto config = runtime_dir_ / "weston.ini";
      write_file(config, "[shell]\nclient=" + client.string() + "\n");
      args.insert(args.end(), {"--backend=headless-backend.so", "--config=" + config.string()});
    } else if (x11_display.empty()) {
      args.insert(args.end(), {"--backend=headless-backend.so", "--no-config"});
    } else {
      const auto config = runtime_dir_ / "weston.ini";
      write_file(config, "[shell]\npanel-position=none\n");
      args.insert(args.end(), {"--backend=x11-backend.so", "--config=" + config.string()});
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    ChildOptions options;
    options.search_path = true;
    options.extra_env = environment();
    if (!x11_display.empty()) options.extra_env["DISPLAY"] = x11_display;
    options.stdout_target = StdoutTarget::Inherit;
    options.capture_stderr = false;
    child_ = std::make_unique<Child>("weston", args, options);
  }

  // Waits (generously) until the socket takes connections.
  ::testing::AssertionResult wait_ready() const {
    const auto socket_path = runtime_dir_ / socket_name_;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (!child_->started()) return ::testing::AssertionFailure() << child_->start_error();
      if (accepts_connections(socket_path)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "weston did not open " << socket_path << "\n" << log();
  }

  // What a client needs to reach it (and no session bus).
  std::map<std::string, std::string> environment() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
            {"WAYLAND_DISPLAY", socket_name_},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }

  std::string log() const {
    std::error_code error;
    if (!std::filesystem::exists(log_path(), error)) return {};
    return read_file(log_path());
  }

 private:
  std::filesystem::path log_path() const { return runtime_dir_ / "weston.log"; }

  TempDir runtime_dir_;
  std::string socket_name_ = "wayland-test-" + std::to_string(::getpid());
  std::unique_ptr<Child> child_;
};

}  // namespace tests::support
