#pragma once

// What the state database tests share: a scratch directory and a way to run
// the asynchronous opener to its end.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "support/asio.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/db/database.hpp"

namespace updater_client::testing {

// A scratch directory with the place of the state database in it.
class ScratchDir : public ::tests::support::TempDir {
 public:
  std::filesystem::path database() const { return path() / "installer.db"; }
};

using ::tests::support::run_to_end;

// Waits scaled down a thousandfold; the delays drawn keep their windows.
inline constexpr double kFastWaits = 0.001;

// Opens `path` at once; a wait for the lock fails the test.
support::ChainResult<Database> open_unheld(const std::filesystem::path& path, bool exclusive = true,
                                           std::string label = "collect_garbage");

}  // namespace updater_client::testing
