/*
 * Opens the database with a backoff whose wait hook records a test failure, so any wait for the
 * lock fails the test while the open still runs to its end, with any waits scaled by kFastWaits.
 */
#include "updater_client/tests/db_test_support.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace updater_client::testing {

support::ChainResult<Database> open_unheld(const std::filesystem::path& path, bool exclusive,
                                           std::string label) {
  LockBackoff backoff;
  backoff.on_wait = [](std::chrono::nanoseconds) { ADD_FAILURE() << "the opener had to wait"; };
  backoff.time_scale = kFastWaits;
  return run_to_end(open_database(path, std::move(label), exclusive, std::move(backoff)));
}

}  // namespace updater_client::testing
