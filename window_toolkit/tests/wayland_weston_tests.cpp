// The Wayland back end on real compositors that each test starts with its
// own runtime directory and socket: headless weston, and the scripted
// wayland_fake_compositor for what weston cannot drive (input, close,
// decorations). The program wayland_window_program runs on them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/weston.hpp"

namespace {

// The wl_shm format code of XRGB8888.
constexpr int kXrgb8888 = 1;

using tests::support::Child;
using tests::support::ChildOptions;
using tests::support::StdoutTarget;
using tests::support::Weston;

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

// On a scaled output the window's scale factor becomes the output's once its
// surface enters the output, and its buffer is the logical size times it. A
// scale beyond the toolkit's largest, 8, gets 8: the 360 x 380 window draws
// into 2880 x 3040 buffers (35 MB each), where scale 60 would take 2 GB.
TEST(WaylandWeston, OnAScaledOutputTheBufferIsTheLogicalSizeTimesTheBoundedScale) {
  struct Case {
    int announced;
    int used;
    std::uint32_t width;
    std::uint32_t height;
  };
  for (const Case& c : {Case{2, 2, 200, 150}, Case{60, 8, 360, 380}}) {
    Weston weston({"--scale=" + std::to_string(c.announced)});
    ASSERT_TRUE(weston.wait_ready());
    const std::string used = std::to_string(c.used);
    const ProgramRun run =
        run_program(weston, {"--frames", "3", "--scale", used, "--width", std::to_string(c.width),
                             "--height", std::to_string(c.height)});
    ASSERT_EQ(run.outcome.status, 0) << describe(run, weston);
    const std::string physical =
        std::to_string(c.width * c.used) + "x" + std::to_string(c.height * c.used);
    ASSERT_TRUE(run.has("event scale_factor_changed " + used)) << describe(run, weston);
    ASSERT_TRUE(run.has("event resized " + physical)) << describe(run, weston);
    EXPECT_LT(run.index_of("event scale_factor_changed " + used),
              run.index_of("event resized " + physical));
    const std::string final_line = run.starting("final ");
    EXPECT_EQ(field(final_line, "scale"), used);
    EXPECT_EQ(field(final_line, "inner"), physical);
    EXPECT_EQ(field(final_line, "buffer"), physical);
    EXPECT_EQ(field(final_line, "buffer_scale"), used);
    // A few buffers of at most 35 MB.
    EXPECT_LT(std::stoul("0" + field(final_line, "peak_kib")), 512ul * 1024) << final_line;
  }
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

// The scripted compositor: a seat with pointer and keyboard (keymap through
// a memfd), an output of the given scale, xdg-decoration, a configure with
// a size and a close request.
class FakeCompositor {
 public:
  explicit FakeCompositor(int scale, std::string failure = {}) {
    ::chmod(runtime_dir_.path().c_str(), 0700);
    ChildOptions options;
    options.extra_env = environment();
    std::vector<std::string> args = {socket_name_, std::to_string(scale)};
    if (!failure.empty()) args.push_back(failure);
    child_ = std::make_unique<Child>(WAYLAND_FAKE_COMPOSITOR, args, options);
  }

  ::testing::AssertionResult wait_ready() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (!child_->started()) return ::testing::AssertionFailure() << child_->start_error();
      if (tests::support::accepts_connections(runtime_dir_ / socket_name_))
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the fake compositor did not open its socket";
  }

  std::map<std::string, std::string> environment() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()},
            {"WAYLAND_DISPLAY", socket_name_},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }

  // Its log, once the client has gone (it then exits).
  std::vector<std::string> finish() {
    const auto outcome = child_->finish();
    std::vector<std::string> lines;
    std::istringstream out(outcome.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

 private:
  tests::support::TempDir runtime_dir_;
  std::string socket_name_ = "wayland-fake-" + std::to_string(::getpid());
  std::unique_ptr<Child> child_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class WaylandFakeCompositor : public ::testing::TestWithParam<int> {};

TEST_P(WaylandFakeCompositor, InputCloseDecorationsAndConfigureArriveAsTheirEvents) {
  const int scale = GetParam();
  FakeCompositor compositor(scale);
  ASSERT_TRUE(compositor.wait_ready());
  ChildOptions options;
  options.extra_env = compositor.environment();
  const auto outcome = tests::support::run_child(
      WAYLAND_WINDOW_PROGRAM, {"--exit-on-close", "1", "--width", "200", "--height", "150"},
      options);
  const std::vector<std::string> compositor_log = compositor.finish();
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << joined(compositor_log);

  std::vector<std::string> events;
  std::string final_line;
  std::istringstream out(outcome.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("event ", 0) == 0) events.push_back(line.substr(6));
    if (line.rfind("final ", 0) == 0) final_line = line;
  }
  auto px = [&](double logical) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", logical * scale);
    return std::string(text);
  };
  auto size = [&](int w, int h) {
    return std::to_string(w * scale) + "x" + std::to_string(h * scale);
  };
  std::vector<std::string> expected;
  if (scale != 1) {
    expected.push_back("scale_factor_changed " + std::to_string(scale));
    expected.push_back("resized " + size(200, 150));
  }
  const std::vector<std::string> input = {
      "focused true",
      "key pressed tab",
      "key released tab",
      "modifiers shift=1",
      "key pressed tab",  // Shift+Tab
      "key released tab",
      "modifiers shift=0",
      "key pressed enter",
      "key released enter",
      "key pressed space",
      "key released space",
      "key pressed escape",
      "key released escape",
      "key pressed other",
      "key released other",
      "cursor_moved " + px(10.5) + " " + px(20),
      "cursor_moved " + px(50) + " " + px(60.25),
      "mouse pressed left",
      "mouse released left",
      "mouse pressed right",
      "cursor_left",
      "focused false",
      "resized " + size(300, 200),
      "close_requested",
  };
  expected.insert(expected.end(), input.begin(), input.end());
  EXPECT_EQ(events, expected) << outcome.out;
  EXPECT_EQ(field(final_line, "inner"), size(300, 200));
  EXPECT_EQ(field(final_line, "decorations"), "server");
  EXPECT_EQ(field(final_line, "seat"), "yes");

  // What the compositor saw: title, minimum size and server-side
  // decorations asked for before the initial commit, no buffer before the
  // first configure, then XRGB8888 buffers of the colour, at the window's
  // scale after the change.
  const auto at = [&](const std::string& line) {
    return std::find(compositor_log.begin(), compositor_log.end(), line) - compositor_log.begin();
  };
  const auto missing = static_cast<std::ptrdiff_t>(compositor_log.size());
  const std::string format = std::to_string(kXrgb8888);
  const std::string first_commit = "commit 200x150 scale 1 format " + format + " pixel 2080c0";
  const std::string last_commit = "commit " + size(300, 200) + " scale " + std::to_string(scale) +
                                  " format " + format + " pixel 2080c0";
  for (const std::string& line :
       {std::string("title Wayland test window"), std::string("min size 100x80"),
        std::string("decoration mode 2"), std::string("initial commit"),
        std::string("ack configure"), first_commit, last_commit}) {
    EXPECT_LT(at(line), missing) << line << "\n" << joined(compositor_log);
  }
  // The arrow cursor, at the window's scale, set when the pointer entered.
  const std::string cursor_commit = "cursor commit " + size(12, 19) + " scale " +
                                    std::to_string(scale) + " format 0 pixel 000000";
  EXPECT_LT(at(cursor_commit), missing) << joined(compositor_log);
  EXPECT_LT(at("set cursor surface hotspot 0 0"), missing) << joined(compositor_log);
  EXPECT_LT(at("decoration mode 2"), at("initial commit"));
  EXPECT_LT(at("initial commit"), at("ack configure"));
  EXPECT_LT(at("ack configure"), at(first_commit));
}

INSTANTIATE_TEST_SUITE_P(Scales, WaylandFakeCompositor, ::testing::Values(1, 2));

// A lost connection and a protocol error end the loop with an error text.
TEST(WaylandFakeCompositorFailures, TheLoopEndsWithTheConnectionsError) {
  const struct {
    const char* failure;
    const char* error_prefix;
  } cases[] = {
      {"drop", "error Wayland connection error: "},
      {"error",
       "error Wayland protocol error 7 on wl_surface@3 (wl_surface@3: error 7: scripted failure)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    FakeCompositor compositor(1, c.failure);
    ASSERT_TRUE(compositor.wait_ready());
    ChildOptions options;
    options.extra_env = compositor.environment();
    const auto outcome =
        tests::support::run_child(WAYLAND_WINDOW_PROGRAM, {"--exit-on-close", "1"}, options);
    compositor.finish();
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(c.error_prefix), std::string::npos) << outcome.out;
    // The library's own message is in the text, not on standard error.
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
