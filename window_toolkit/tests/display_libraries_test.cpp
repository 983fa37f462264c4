// The program links no display library and maps none in a terminal run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace window_toolkit {
namespace {

constexpr std::array<const char*, 7> kDisplayLibraries = {
    "libX11", "libXcursor", "libXi.", "libxcb", "libxkbcommon", "libwayland-", "libXext"};

// The display libraries named in the text, one per line.
std::string display_libraries_in(const std::string& text) {
  std::istringstream lines(text);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : kDisplayLibraries) {
      if (line.find(name) != std::string::npos) found += line + "\n";
    }
  }
  return found;
}

TEST(ProgramDisplayLibraries, NoneIsLinked) {
  tests::support::ChildOptions options;
  options.search_path = true;
  auto dynamic = tests::support::run_child("readelf", {"-d", UB_BINARY}, options);
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  ASSERT_THAT(dynamic.out, ::testing::HasSubstr("(NEEDED)"));
  EXPECT_EQ(display_libraries_in(dynamic.out), "") << dynamic.out;
}

TEST(ProgramDisplayLibraries, NoneIsMappedInATerminalRun) {
  // An update service that takes the connection and never answers keeps
  // the program waiting while its mappings are read.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  tests::support::TempDir root;
  tests::support::ChildOptions options;
  // A display is there: only --no-gui keeps the window away.
  options.extra_env = {{"DISPLAY", ":99"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  tests::support::Child program(UB_BINARY, {"--no-gui", root.path().string(), "mardelle", url},
                                options);
  ASSERT_TRUE(program.started()) << program.start_error();

  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the program never asked for its manifest";
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ::close(connection);
  ::close(listener);
  program.signal(SIGKILL);
  program.finish();

  ASSERT_THAT(text.str(), ::testing::HasSubstr("libc.so"));
  EXPECT_EQ(display_libraries_in(text.str()), "");
}

}  // namespace
}  // namespace window_toolkit
