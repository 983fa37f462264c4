#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/tests/db_test_support.hpp"

extern char** environ;

namespace updater_client {
namespace {

using std::chrono::nanoseconds;
using testing::kFastWaits;
using testing::run_to_end;
using testing::ScratchDir;

// The lock holder in a process of its own, holding the database from its
// start until release().
class HolderProcess {
 public:
  explicit HolderProcess(const std::filesystem::path& database) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string program = UB_DB_LOCK_HOLDER;
    std::string path = database.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    stdin_ = input[1];
    if (spawned != 0) pid_ = -1;

    std::string line;
    char c;
    while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
    close(output[0]);
    if (line.rfind("ready ", 0) == 0) install_id_ = line.substr(6);
  }
  ~HolderProcess() { release(); }

  // Empty when the holder did not get the database.
  const std::string& install_id() const { return install_id_; }

  // Closes the holder's standard input and waits for it to exit; gives its
  // exit status.
  int release() {
    if (stdin_ >= 0) close(std::exchange(stdin_, -1));
    if (pid_ < 0) return -1;
    int status = 0;
    waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string install_id_;
};

struct Window {
  nanoseconds low;
  nanoseconds high;
};

// The waits of a second opener, attempt by attempt; from the seventh on the
// interval stays at its maximum of 2.5 s.
const Window kWaitWindows[] = {
    {nanoseconds(125'000'000), nanoseconds(375'000'000)},
    {nanoseconds(187'500'000), nanoseconds(562'500'000)},
    {nanoseconds(281'250'000), nanoseconds(843'750'000)},
    {nanoseconds(421'875'000), nanoseconds(1'265'625'000)},
    {nanoseconds(632'812'500), nanoseconds(1'898'437'500)},
    {nanoseconds(949'218'750), nanoseconds(2'847'656'250)},
    {nanoseconds(1'250'000'000), nanoseconds(3'750'000'000)},
    {nanoseconds(1'250'000'000), nanoseconds(3'750'000'000)},
};

TEST(DatabaseLock, ASecondProcessWaitsUntilTheHolderExits) {
  ScratchDir dir;
  HolderProcess holder(dir.database());
  ASSERT_FALSE(holder.install_id().empty());

  std::vector<nanoseconds> waits;
  int holder_status = -1;
  LockBackoff backoff;
  backoff.time_scale = kFastWaits;
  backoff.on_wait = [&](nanoseconds delay) {
    waits.push_back(delay);
    if (waits.size() == std::size(kWaitWindows)) holder_status = holder.release();
  };
  auto database =
      run_to_end(open_database(dir.database(), "update_to_latest", true, std::move(backoff)));
  ASSERT_TRUE(database) << database.error().debug();
  EXPECT_EQ(holder_status, 0);

  // The first attempt after the holder exited succeeded.
  ASSERT_EQ(waits.size(), std::size(kWaitWindows));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(waits[i], kWaitWindows[i].low);
    // The draw's span is one nanosecond wider than the window.
    EXPECT_LE(waits[i], kWaitWindows[i].high + nanoseconds(1));
  }

  const ConnectionGuard guard = database->lock();
  EXPECT_EQ(get_value(guard, "holder").value_or(std::nullopt), "true");
  EXPECT_EQ(get_install_id(guard).value_or(std::nullopt), holder.install_id());
}

TEST(DatabaseLock, AWaitingOpenerHoldsNoLock) {
  ScratchDir dir;
  ASSERT_TRUE(testing::open_unheld(dir.database()));
  // A reader in the middle of its transaction keeps a shared lock, so the
  // opener cannot take the exclusive one.
  auto reader = Connection::open(dir.database());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->run("BEGIN; SELECT count(*) FROM key_values;"));

  std::vector<std::string> writes;
  LockBackoff backoff;
  backoff.time_scale = kFastWaits;
  backoff.on_wait = [&](nanoseconds) {
    // A third connection can still take the write lock meanwhile.
    auto writer = Connection::open(dir.database());
    ASSERT_TRUE(writer);
    auto begun = writer->run("BEGIN IMMEDIATE;");
    writes.push_back(begun ? "written" : begun.error().display());
    if (writes.size() == 2) {
      ASSERT_TRUE(reader->run("COMMIT;"));
    }
  };
  auto database = run_to_end(open_database(dir.database(), "repair", true, std::move(backoff)));
  ASSERT_TRUE(database) << database.error().debug();
  EXPECT_EQ(writes, (std::vector<std::string>{"written", "written"}));
}

}  // namespace
}  // namespace updater_client
