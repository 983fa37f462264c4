/*
 * Tests the two checks made before a bus is used: is_connectable_bus_address and
 * peer_is_effective_user. Per the table, only unix entries naming exactly one path or abstract
 * socket are accepted, extra keys such as guid may appear in any order, and every ';'-separated
 * entry must pass. The peer check is tried on a socket pair and on a pipe.
 */
#include "src/accessibility/bus_address.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater_bootstrap::accessibility {
namespace {

// One bad entry rejects the whole address even when another entry is fine. Empty entries,
// duplicate or conflicting socket keys, empty values, other transports, changed case and leading
// spaces all fail.
TEST(BusAddress, OnlyUnixSocketsNamedByPathOrAbstractNameAreConnected) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"unix:path=/run/user/1000/at-spi/bus", true},
      {"unix:path=/run/user/1000/at-spi/bus,guid=0123456789abcdef0123456789abcdef", true},
      {"unix:abstract=/tmp/dbus-XXXX,guid=0123456789abcdef0123456789abcdef", true},
      {"unix:guid=0123,path=/tmp/a%20b", true},
      {"unix:path=/tmp/a;unix:abstract=/tmp/b", true},
      {"", false},
      {"disabled:", false},
      {"unixexec:path=/bin/sh,argv1=-c,argv2=id", false},
      {"unix:path=/tmp/a;unixexec:path=/bin/sh", false},
      {"unixexec:path=/bin/sh;unix:path=/tmp/a", false},
      {"tcp:host=127.0.0.1,port=4000", false},
      {"nonce-tcp:host=127.0.0.1,port=4000,noncefile=/tmp/n", false},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", false},
      {"autolaunch:", false},
      {"systemd:", false},
      {"kernel:path=/sys/fs/kdbus/0-system/bus", false},
      {"x-machine-unix:machine=.host", false},
      {"unix:tmpdir=/tmp", false},
      {"unix:dir=/tmp", false},
      {"unix:runtime=yes", false},
      {"unix:path=/tmp/a,tmpdir=/tmp", false},
      {"unix:", false},
      {"unix:guid=0123", false},
      {"unix:path=/tmp/a,abstract=/tmp/b", false},
      {"unix:path=/tmp/a,path=/tmp/b", false},
      {"unix:path=", false},
      {"unix:path", false},
      {"unix:path=/tmp/a;", false},
      {";unix:path=/tmp/a", false},
      {"UNIX:path=/tmp/a", false},
      {" unix:path=/tmp/a", false},
  };
  for (const auto& [address, connectable] : cases) {
    EXPECT_EQ(is_connectable_bus_address(address), connectable) << address;
  }
}

// Another user's bus is checked through the bridge (the stand-in bus tests).
TEST(BusAddress, APeerOfTheSameUserIsAcceptedAndNoSocketIsNot) {
  int fds[2];
  // Both ends belong to this process, so the peer is the effective user itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_TRUE(peer_is_effective_user(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  int pipe_fds[2];
  // A pipe is not a socket, so there is no peer credential to read and the check must fail.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(peer_is_effective_user(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace updater_bootstrap::accessibility
