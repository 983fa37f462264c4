#include "updater_client/tests/db_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace updater_client::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ub_db_XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

support::ChainResult<Database> open_unheld(const std::filesystem::path& path, bool exclusive,
                                           std::string label) {
  LockBackoff backoff;
  backoff.on_wait = [](std::chrono::nanoseconds) { ADD_FAILURE() << "the opener had to wait"; };
  backoff.time_scale = kFastWaits;
  return run_to_end(open_database(path, std::move(label), exclusive, std::move(backoff)));
}

}  // namespace updater_client::testing
