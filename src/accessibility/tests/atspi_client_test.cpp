// The AT-SPI client check (atspi_client_check.py) against the bridge probe,
// on a private session bus.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.hpp"

namespace {

TEST(AtspiClient, WalksTheTreeAndSendsRequests) {
  tests::support::ChildOptions options;
  options.search_path = true;
  options.cleared_env.push_back("DBUS_SESSION_BUS_ADDRESS");
  const auto outcome = tests::support::run_child(
      "dbus-run-session", {"--", "/usr/bin/python3", ATSPI_CLIENT_CHECK, ATSPI_BRIDGE_PROBE},
      options);
  EXPECT_EQ(outcome.status, 0) << outcome.out << "\n" << outcome.err;
  EXPECT_NE(outcome.out.find("atspi client check passed"), std::string::npos) << outcome.out;
}

}  // namespace
