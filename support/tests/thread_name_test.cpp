/*
 * Checks that thread names are cut at the first NUL and then to 15 bytes, and that setting a
 * too-long name on a real thread keeps its first 15 bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/thread_name.hpp"

namespace support {
namespace {

TEST(ThreadName, CutsToFifteenBytes) {
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"", ""},
      {"updater-main", "updater-main"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"sixteen-bytes-xy", "sixteen-bytes-x"},
      {"updater-client-worker", "updater-client-"},
      {std::string("stop\0here", 9), "stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_thread_name(c.name), c.kept) << c.name;
  }
}

TEST(ThreadName, LongNameIsCutNotRefused) {
  std::string seen;
  // A fresh thread is named, so the runner's own thread keeps its name.
  std::thread thread([&seen] {
    set_current_thread_name("updater-client-worker");
    seen = current_thread_name();
  });
  thread.join();
  EXPECT_EQ(seen, "updater-client-");
}

}  // namespace
}  // namespace support
