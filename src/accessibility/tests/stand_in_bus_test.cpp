// The bridge probe on a private session bus whose stand-in accessibility bus
// launcher answers GetAddress with a chosen address (stand_in_bus.py).

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace {

struct Seen {
  int get_address = -1;
  int connections = -1;
  bool marker = true;
  int tcp_connections = -1;
};

Seen run_stand_in(const std::string& address, const std::optional<std::string>& bus_user = {}) {
  tests::support::ChildOptions options;
  options.search_path = true;
  options.cleared_env.push_back("DBUS_SESSION_BUS_ADDRESS");
  std::vector<std::string> args = {STAND_IN_BUS, ATSPI_BRIDGE_PROBE, address};
  if (bus_user) args.push_back(*bus_user);
  const auto outcome = tests::support::run_child("/usr/bin/python3", args, options);
  EXPECT_EQ(outcome.status, 0) << outcome.out << "\n" << outcome.err;
  Seen seen;
  char marker[4] = {};
  if (std::sscanf(outcome.out.c_str(),
                  "get-address %d\nconnections %d\nmarker %3s\ntcp-connections %d",
                  &seen.get_address, &seen.connections, marker, &seen.tcp_connections) != 4) {
    ADD_FAILURE() << "unexpected output: " << outcome.out << "\n" << outcome.err;
  }
  seen.marker = std::string(marker) != "no";
  return seen;
}

// One connection is the probe's session bus connection; a second one is its
// accessibility bus connection (the stand-in's daemon serves as both).
TEST(StandInAccessibilityBus, OnlyUnixSocketAddressesAreConnectedTo) {
  struct Case {
    const char* what;
    const char* address;
    int connections;
  };
  const std::vector<Case> cases = {
      {"the daemon's unix:path=...,guid=... address", "{bus}", 2},
      {"a program in a later entry",
       "unix:path={dir}/missing;unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20{marker}", 1},
      {"a program alone", "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20{marker}", 1},
      {"a TCP address", "tcp:host=127.0.0.1,port={tcp}", 1},
      {"an empty address", "", 1},
  };
  for (const Case& c : cases) {
    const Seen seen = run_stand_in(c.address);
    EXPECT_EQ(seen.get_address, 1) << c.what;
    EXPECT_EQ(seen.connections, c.connections) << c.what;
    EXPECT_FALSE(seen.marker) << c.what;
    EXPECT_EQ(seen.tcp_connections, 0) << c.what;
  }
}

// Another user's session bus would choose the accessibility bus: the bridge
// does not even ask it.
TEST(StandInAccessibilityBus, AnotherUsersSessionBusIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the bus as another user";
  const Seen seen = run_stand_in("{bus}", "nobody");
  EXPECT_EQ(seen.get_address, 0);
  EXPECT_FALSE(seen.marker);
}

}  // namespace
