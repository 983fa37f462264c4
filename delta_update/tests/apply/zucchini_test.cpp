// Zucchini entries: the patcher's command line, its outcome, the check of
// what it wrote, and the child process's surroundings.

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "delta_update/src/apply/zucchini.hpp"
#include "delta_update/tests/apply/deferred_fixture.hpp"
#include "support/debug_text.hpp"
#include "tests/support/planted_fifo.hpp"
#include "tests/support/temp_dir.hpp"

// Passed to posix_spawn below, so the helper inherits this process's environment.
extern char** environ;

namespace delta_update::testing {
namespace {

using tests::support::read_file;

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  // Keeps the earlier value only if PATH was set, and then overwrites it.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // A test that started with PATH unset ends with it unset again, not set to an empty string.
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset before the test.
  std::optional<std::string> old_;
};

class DeferredZucchiniTest : public DeferredTest {};

TEST_F(DeferredZucchiniTest, PatchedFileIsCheckedAndTheStagedPatchRemoved) {
  put_old("app/bin/tool", "old tool");
  // The staged patch text is a script for the fake patcher, and here it should produce the old
  // contents with "+v2" appended, as checked below.
  stage_patch("app/bin/tool", "append +v2\n");

  // The entry names the old contents and the contents the patched file must have. The second is
  // what the written file is checked against.
  ASSERT_TRUE(run_one("app/bin/tool", zucchini("old tool", "old tool+v2")));

  EXPECT_EQ(read_file(new_dir / "app/bin/tool"), "old tool+v2");
  EXPECT_FALSE(fs::exists(staged("app/bin/tool")));
  auto runs = patcher_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The command is the program, "-apply", the old file, the patch and the new file.
  ASSERT_EQ(runs[0].size(), 5u);
  // The old file is handed over open, as it was checked.
  EXPECT_TRUE(runs[0][2].starts_with("/proc/self/fd/")) << runs[0][2];
  // The descriptor number varies from run to run, so it is replaced before the whole command is
  // compared.
  runs[0][2] = "old";
  // The patch is read from the new tree under the new file's name with ".zupatch" appended.
  EXPECT_EQ(runs[0], (std::vector<std::string>{FAKE_ZUCCHINI, "-apply", "old",
                                               (new_dir / "app/bin/tool.zupatch").string(),
                                               (new_dir / "app/bin/tool").string()}));
}

// An old file that is not a regular one, or that lies outside the old tree,
// fails before the patcher starts; a patcher that never ends is killed.
TEST_F(DeferredZucchiniTest, OldFileIsCheckedBeforeThePatcherRuns) {
  tests::support::TempDir outside;
  tests::support::write_file(outside / "victim", "old tool");
  // The FIFO must be refused by its type without ever being read. The end of the test expects that
  // released_a_reader() stays false.
  tests::support::PlantedFifo fifo(old_dir / "pipe");
  fs::create_directories(old_dir / "dir");
  fs::create_symlink(outside / "victim", old_dir / "absolute");
  // A relative link whose first step is "..", aimed at the file outside.
  fs::create_symlink("../" + outside.path().filename().string() + "/victim", old_dir / "climbing");
  // A directory link, so that "shared/victim" leaves the tree through a parent component and not
  // through the file itself.
  fs::create_directory_symlink(outside.path(), old_dir / "shared");
  const struct {
    std::string key;
    std::string error;
  } cases[] = {
      {"pipe", R"(Io(Custom { kind: InvalidInput, error: "not a regular file" }))"},
      {"dir", R"(Io(Custom { kind: InvalidInput, error: "not a regular file" }))"},
      {"absolute", R"(InvalidFormat("unexpected file in manifest: path escapes the tree"))"},
      {"climbing", R"(InvalidFormat("unexpected file in manifest: path escapes the tree"))"},
      {"shared/victim", R"(InvalidFormat("unexpected file in manifest: path escapes the tree"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    stage_patch(c.key, "append +v2\n");
    auto result = run_one(c.key, zucchini("old tool", "old tool+v2"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), c.error);
  }
  // Every case failed before any patcher was started.
  EXPECT_TRUE(patcher_runs().empty());
  EXPECT_FALSE(fifo.released_a_reader());
}

TEST_F(DeferredZucchiniTest, APatcherOverItsTimeLimitIsKilledAndFails) {
  put_old("lib/x.so", "old");
  stage_patch("lib/x.so", "append +v2\n");
  const fs::path hanging = new_dir.parent_path() / "hanging-patcher";
  // exec makes the shell become the sleeping process, so killing it leaves no sleep running.
  tests::support::write_file(hanging, "#!/bin/sh\nexec sleep 1000\n");
  // owner_all includes the execute bit, so the script can be run.
  fs::permissions(hanging, fs::perms::owner_all);
  DeferredContext ctx = context();
  ctx.zucchini_path = hanging;
  ctx.zucchini_time_limit = std::chrono::milliseconds(50);
  const std::string key = "lib/x.so";
  const ManifestEntry entry = zucchini("old", "old+v2");
  auto result = apply_deferred_entry(DeferredEntry{&key, &entry}, ctx);
  ASSERT_FALSE(result);
  // A timeout gives the same error as a failed patcher, naming the old file.
  EXPECT_EQ(result.error(), DeltaError::patch_failed((old_dir / "lib/x.so").string()));
}

TEST_F(DeferredZucchiniTest, PatcherFailureNamesTheOldFileAndKeepsThePatch) {
  struct Case {
    const char* name;
    std::optional<std::string> patch;  // absent: the member was missing from the archive
  };
  const Case cases[] = {
      {"non-zero exit", "exit 3\n"},
      {"killed", "kill\n"},
      {"missing patch", std::nullopt},
  };
  put_old("lib/x.so", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so the "missing patch" case does not see a patch left from the
    // case before it.
    fs::remove(staged("lib/x.so"));
    if (c.patch) stage_patch("lib/x.so", *c.patch);

    auto result = run_one("lib/x.so", zucchini("old", "old+"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DeltaError::patch_failed((old_dir / "lib/x.so").string()));
    // A patch that was staged stays in place after the failure.
    EXPECT_EQ(fs::exists(staged("lib/x.so")), c.patch.has_value());
  }
  // The patcher ran in all three cases, including the one where the patch file is missing.
  EXPECT_EQ(patcher_runs().size(), std::size(cases));
}

TEST_F(DeferredZucchiniTest, OldPathThatIsNotUtf8IsShownWithReplacementCharacters) {
  // The byte 0xFF is never valid in UTF-8.
  const std::string key = "bad\xff-name";
  put_old(key, "old");
  stage_patch(key, "exit 1\n");

  auto result = run_one(key, zucchini("old", "new"));

  ASSERT_FALSE(result);
  // The bad byte appears as U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(result.error(), DeltaError::patch_failed(old_dir.string() + "/bad\xEF\xBF\xBD-name"));
}

TEST_F(DeferredZucchiniTest, WrongOutputIsAHashMismatchAndKeepsThePatch) {
  put_old("data.bin", "old");
  stage_patch("data.bin", "wrong\n");

  auto result = run_one("data.bin", zucchini("old", "old+right"));

  ASSERT_FALSE(result);
  // The message gives the expected hash, the quoted debug form of the new path and the hash of
  // what was actually written.
  const std::string expected_text = "expected hash '" + hash_of("old+right").text + "' for '" +
                                    support::debug_path((new_dir / "data.bin").native()) +
                                    "', actually '" +
                                    hash_of(read_file(new_dir / "data.bin")).text + "'";
  EXPECT_EQ(result.error(), DeltaError::patch_failed(expected_text));
  EXPECT_TRUE(fs::exists(staged("data.bin")));
}

TEST_F(DeferredZucchiniTest, ProgramIsLookedUpThroughThePathWhenAbsent) {
  fs::create_directories(tmp / "bin");
  fs::create_symlink(FAKE_ZUCCHINI, tmp / "bin" / "zucchini");
  put_old("f", "a");
  stage_patch("f", "append b\n");
  // The first PATH entry does not exist, so the search has to move past it to reach tmp/bin.
  ScopedPath path((tmp / "empty").string() + ":" + (tmp / "bin").string());

  const std::string key = "f";
  const ManifestEntry entry = zucchini("a", "ab");
  DeferredContext ctx = context();
  // With no path set, the program is looked up by the name "zucchini".
  ctx.zucchini_path.reset();
  ASSERT_TRUE(apply_deferred_entry(DeferredEntry{&key, &entry}, ctx));

  const auto runs = patcher_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The command starts with the bare name, not the resolved path.
  EXPECT_EQ(runs[0][0], "zucchini");
  EXPECT_EQ(read_file(new_dir / "f"), "ab");
}

TEST_F(DeferredZucchiniTest, MissingProgramIsIo) {
  fs::create_directories(tmp / "empty");
  put_old("f", "a");
  stage_patch("f", "append b\n");
  ScopedPath path((tmp / "empty").string());
  const std::string key = "f";
  const ManifestEntry entry = zucchini("a", "ab");

  DeferredContext on_path = context();
  on_path.zucchini_path.reset();
  DeferredContext given = context();
  given.zucchini_path = tmp / "no-such-patcher";

  // Both the PATH search and an explicit path that does not exist give Io NotFound.
  for (const DeferredContext& ctx : {on_path, given}) {
    auto result = apply_deferred_entry(DeferredEntry{&key, &entry}, ctx);
    ASSERT_FALSE(result);
    const auto* io = result.error().get_if<DeltaError::Io>();
    ASSERT_NE(io, nullptr) << result.error().debug();
    EXPECT_EQ(io->error.kind(), support::IoErrorKind::NotFound);
  }
  // The patch stays staged when the program cannot be found.
  EXPECT_TRUE(fs::exists(staged("f")));
}

TEST_F(DeferredZucchiniTest, KeysWithoutAFileNameOrOutsideTheTreeAreRefused) {
  struct Case {
    std::string key;
    std::string_view text;
  };
  const Case cases[] = {
      {"", invalid_format::kManifestCouldNotAppendPatchSuffix},
      {".", invalid_format::kManifestCouldNotAppendPatchSuffix},
      {"a/..", invalid_format::kManifestCouldNotAppendPatchSuffix},
      {"/", invalid_format::kManifestCouldNotAppendPatchSuffix},
      {"../x", invalid_format::kManifestPathEscapesTree},
      {"/etc/x", invalid_format::kManifestPathEscapesTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto result = run_one(c.key, zucchini("a", "b"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DeltaError::invalid_format(c.text));
  }
  EXPECT_TRUE(patcher_runs().empty());
}

TEST_F(DeferredZucchiniTest, LinkOnTheWayToTheNewFileIsRefusedBeforeThePatcherRuns) {
  fs::create_directories(tmp / "elsewhere");
  // "lib" in the new tree is a link that leads outside it, so the walk to the new file is refused.
  fs::create_directory_symlink(tmp / "elsewhere", new_dir / "lib");
  put_old("lib/x.so", "old");

  auto result = run_one("lib/x.so", zucchini("old", "old+"));

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<DeltaError::Io>()) << result.error().debug();
  EXPECT_TRUE(patcher_runs().empty());
}

// Points this process's standard output and error at files while `body`
// runs.
template <class F>
std::pair<std::string, std::string> capture_output(const fs::path& dir, F body) {
  // Flushing before the switch keeps earlier output out of the files. Flushing after body makes
  // sure its output reaches them.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of the original descriptors, used to put stdout and stderr back afterwards.
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const fs::path out_path = dir / "stdout.txt";
  const fs::path err_path = dir / "stderr.txt";
  // dup2 does not carry close-on-exec over to its target, so children started by body still
  // inherit the redirected stdout and stderr.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  // All four are closed only after the originals have been put back.
  for (int fd : {saved_out, saved_err, out, err}) ::close(fd);
  return {read_file(out_path), read_file(err_path)};
}

TEST_F(DeferredZucchiniTest, PatcherOutputGoesToStandardError) {
  put_old("f", "a");
  // The first script line makes the fake patcher print to its standard output, and the test
  // expects that text on this process's standard error.
  stage_patch("f", "stdout patcher says hello\nappend b\n");
  support::Result<void, DeltaError> result;

  auto [out, err] = capture_output(tmp.path(), [&] { result = run_one("f", zucchini("a", "ab")); });

  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "patcher says hello\n");
}

TEST_F(DeferredZucchiniTest, PatcherDiesWithTheProcessThatStartedIt) {
  // Orphans come to this process, so the patcher can be waited for once the
  // process that started it has been killed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  put_old("f", "a");
  stage_patch("f", "sleep 120\nappend b\n");
  // The helper is put in front of the patcher's command, so the helper starts the patcher and
  // becomes its parent.
  auto argv = zucchini_command(fs::path(FAKE_ZUCCHINI), old_dir / "f", staged("f"), new_dir / "f");
  argv.insert(argv.begin(), DEFERRED_SPAWN_HELPER);
  std::vector<char*> args;
  // The pointers point into the strings held by argv, so argv has to outlive args. The trailing
  // null ends the list that posix_spawn expects.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, args[0], nullptr, nullptr, args.data(), environ), 0);

  // The patcher logs its arguments before it sleeps.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms for up to 60 s, until the patcher has logged its run and so has started.
  while (patcher_runs().empty() && std::chrono::steady_clock::now() < give_up) {
    ::usleep(10'000);
  }
  ASSERT_EQ(patcher_runs().size(), 1u);
  // SIGKILL gives the helper no chance to clean up, so only something set up when the patcher
  // started can end it.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);

  // What is left to reap is the patcher, ended by the death signal rather
  // than by finishing its sleep.
  pid_t patcher = ::waitpid(-1, &status, 0);
  ASSERT_GT(patcher, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The patcher was killed before it wrote anything.
  EXPECT_FALSE(fs::exists(new_dir / "f"));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace delta_update::testing
