// The Wayland back end on a real compositor: a headless weston that each
// test starts with its own runtime directory and socket, and the program
// wayland_window_program on it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tests::support::Child;
using tests::support::ChildOptions;
using tests::support::StdoutTarget;

// Whether a client can connect to the socket yet (weston accepts once its
// event loop runs; the listen backlog holds earlier connections).
bool accepts_connections(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A headless weston with the pixman renderer and no idle timeout.
class Weston {
 public:
  explicit Weston(std::vector<std::string> extra_args) {
    ::chmod(runtime_dir_.path().c_str(), 0700);
    std::vector<std::string> args = {"--backend=headless-backend.so",
                                     "--use-pixman",
                                     "--socket=" + socket_name_,
                                     "--idle-time=0",
                                     "--no-config",
                                     "--log=" + (runtime_dir_ / "weston.log").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    ChildOptions options;
    options.search_path = true;
    options.extra_env = environment();
    options.stdout_target = StdoutTarget::Inherit;
    options.capture_stderr = false;
    child_ = std::make_unique<Child>("weston", args, options);
  }

  // Waits (generously) until the socket takes connections.
  ::testing::AssertionResult wait_ready() {
    const auto socket_path = runtime_dir_ / socket_name_;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (!child_->started()) return ::testing::AssertionFailure() << child_->start_error();
      if (accepts_connections(socket_path)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "weston did not open " << socket_path << "\n" << log();
  }

  std::map<std::string, std::string> environment() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
            {"WAYLAND_DISPLAY", socket_name_},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }

  std::string log() const {
    std::error_code error;
    if (!std::filesystem::exists(runtime_dir_ / "weston.log", error)) return {};
    return tests::support::read_file(runtime_dir_ / "weston.log");
  }

 private:
  tests::support::TempDir runtime_dir_;
  std::string socket_name_ = "wayland-test-" + std::to_string(::getpid());
  std::unique_ptr<Child> child_;
};

struct ProgramRun {
  tests::support::ChildOutcome outcome;
  std::vector<std::string> lines;

  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The line that starts with `prefix`, or "".
  std::string starting(const std::string& prefix) const {
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }
  std::size_t index_of(const std::string& line) const {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

// A field "name=value" of a logged line.
std::string field(const std::string& line, const std::string& name) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
  }
  return {};
}

ProgramRun run_program(const Weston& weston, const std::vector<std::string>& args) {
  ChildOptions options;
  options.extra_env = weston.environment();
  ProgramRun run;
  run.outcome = tests::support::run_child(WAYLAND_WINDOW_PROGRAM, args, options);
  std::istringstream out(run.outcome.out);
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  return run;
}

std::string describe(const ProgramRun& run, const Weston& weston) {
  return "stdout:\n" + run.outcome.out + "stderr:\n" + run.outcome.err + "weston log:\n" +
         weston.log();
}

// The window, created hidden, is shown, configured and presents frames;
// the compositor gives buffers back. weston's desktop shell configures a
// new toplevel with 0 x 0, which keeps the window's own size.
TEST(WaylandWeston, ShowsAHiddenWindowAndPresentsFramesWhoseBuffersComeBack) {
  Weston weston({});
  ASSERT_TRUE(weston.wait_ready());
  const ProgramRun run =
      run_program(weston, {"--frames", "5", "--width", "200", "--height", "150"});
  ASSERT_EQ(run.outcome.status, 0) << describe(run, weston);
  EXPECT_TRUE(run.has("window inner=200x150 scale=1")) << describe(run, weston);
  EXPECT_TRUE(run.has("first frame 200x150")) << describe(run, weston);
  const std::string final_line = run.starting("final ");
  ASSERT_FALSE(final_line.empty()) << describe(run, weston);
  EXPECT_EQ(field(final_line, "inner"), "200x150");
  EXPECT_EQ(field(final_line, "buffer"), "200x150");
  EXPECT_EQ(field(final_line, "buffer_scale"), "1");
  EXPECT_GE(std::stoi(field(final_line, "frames")), 5);
  EXPECT_GE(std::stoi(field(final_line, "released")), 1);
  EXPECT_GE(std::stoi(field(final_line, "configures")), 1);
  // Released buffers are reused: a few buffers carry all the frames.
  EXPECT_LE(std::stoi(field(final_line, "created")), 3);
  // weston offers no xdg-decoration: the window goes without.
  EXPECT_EQ(field(final_line, "decorations"), "none");
  EXPECT_EQ(run.starting("event resized"), "");
}

// The kiosk shell configures every toplevel to the output's size.
TEST(WaylandWeston, AConfigureWithASizeResizesTheWindow) {
  Weston weston({"--shell=kiosk-shell.so", "--width=640", "--height=480"});
  ASSERT_TRUE(weston.wait_ready());
  const ProgramRun run = run_program(weston, {"--frames", "3"});
  ASSERT_EQ(run.outcome.status, 0) << describe(run, weston);
  EXPECT_TRUE(run.has("event resized 640x480")) << describe(run, weston);
  // Nothing was drawn at the old size: the first frame follows the configure.
  EXPECT_TRUE(run.has("first frame 640x480")) << describe(run, weston);
  const std::string final_line = run.starting("final ");
  EXPECT_EQ(field(final_line, "inner"), "640x480");
  EXPECT_EQ(field(final_line, "buffer"), "640x480");
}

// On an output of scale 2 the window's scale factor becomes 2 once its
// surface enters the output, and its buffer is twice the logical size.
TEST(WaylandWeston, OnAScaleTwoOutputTheBufferIsTwiceTheLogicalSize) {
  Weston weston({"--scale=2"});
  ASSERT_TRUE(weston.wait_ready());
  const ProgramRun run =
      run_program(weston, {"--frames", "3", "--scale", "2", "--width", "200", "--height", "150"});
  ASSERT_EQ(run.outcome.status, 0) << describe(run, weston);
  ASSERT_TRUE(run.has("event scale_factor_changed 2")) << describe(run, weston);
  ASSERT_TRUE(run.has("event resized 400x300")) << describe(run, weston);
  EXPECT_LT(run.index_of("event scale_factor_changed 2"), run.index_of("event resized 400x300"));
  const std::string final_line = run.starting("final ");
  EXPECT_EQ(field(final_line, "scale"), "2");
  EXPECT_EQ(field(final_line, "inner"), "400x300");
  EXPECT_EQ(field(final_line, "buffer"), "400x300");
  EXPECT_EQ(field(final_line, "buffer_scale"), "2");
}

// A scaled output under the kiosk shell: the configure's size is logical
// (the output's 640 x 480), the window's inner size that times the scale.
TEST(WaylandWeston, AConfigureOnAScaledOutputResizesInPhysicalPixels) {
  Weston weston({"--shell=kiosk-shell.so", "--width=640", "--height=480", "--scale=2"});
  ASSERT_TRUE(weston.wait_ready());
  const ProgramRun run = run_program(weston, {"--frames", "3", "--scale", "2"});
  ASSERT_EQ(run.outcome.status, 0) << describe(run, weston);
  const std::string final_line = run.starting("final ");
  EXPECT_EQ(field(final_line, "scale"), "2") << describe(run, weston);
  EXPECT_EQ(field(final_line, "inner"), "1280x960") << describe(run, weston);
  EXPECT_EQ(field(final_line, "buffer"), "1280x960");
  EXPECT_EQ(field(final_line, "buffer_scale"), "2");
}

}  // namespace
