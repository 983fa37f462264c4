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
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/weston.hpp"
#include "window_toolkit/tests/window_test_support.hpp"

namespace {

// The wl_shm format code of XRGB8888.
constexpr int kXrgb8888 = 1;

using tests::support::accepts_connections;
using tests::support::Child;
using tests::support::ChildOptions;
using tests::support::ShellClient;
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
// new toplevel with 0 x 0, which keeps the window's own size. weston
// offers no xdg-decoration: the buffers carry the toolkit's title bar above
// the content.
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
  EXPECT_EQ(field(final_line, "buffer"), "200x186");
  EXPECT_EQ(field(final_line, "buffer_scale"), "1");
  EXPECT_GE(std::stoi(field(final_line, "frames")), 5);
  EXPECT_GE(std::stoi(field(final_line, "released")), 1);
  EXPECT_GE(std::stoi(field(final_line, "configures")), 1);
  // Released buffers are reused: a few buffers carry all the frames.
  EXPECT_LE(std::stoi(field(final_line, "created")), 3);
  EXPECT_EQ(field(final_line, "decorations"), "client");
  EXPECT_EQ(run.starting("event resized"), "");
}

// The kiosk shell configures every toplevel to the output's size, full
// screen: no title bar then.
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
  EXPECT_EQ(field(final_line, "decorations"), "none");
}

// On the one output the window starts at the output's scale: its first
// buffer is already the logical size times it, bar included. A scale beyond
// the toolkit's largest, 8, gets 8: the 360 x 380 window draws into
// 2880 x 3328 buffers (38 MB each), where scale 60 would take 2 GB.
TEST(WaylandWeston, OnAScaledOutputTheBufferIsTheLogicalSizeTimesTheBoundedScale) {
  struct Case {
    int announced;
    int used;
    std::uint32_t width;
    std::uint32_t height;
  };
  for (const Case& c : {Case{2, 2, 200, 150}, Case{60, 8, 360, 380}}) {
    Weston weston({"--scale=" + std::to_string(c.announced)}, {}, ShellClient::StandIn);
    ASSERT_TRUE(weston.wait_ready());
    const std::string used = std::to_string(c.used);
    const ProgramRun run =
        run_program(weston, {"--frames", "3", "--scale", used, "--width", std::to_string(c.width),
                             "--height", std::to_string(c.height)});
    ASSERT_EQ(run.outcome.status, 0) << describe(run, weston);
    const std::string physical =
        std::to_string(c.width * c.used) + "x" + std::to_string(c.height * c.used);
    EXPECT_TRUE(run.has("window inner=" + physical + " scale=" + used)) << describe(run, weston);
    EXPECT_TRUE(run.has("first frame " + physical)) << describe(run, weston);
    EXPECT_EQ(run.starting("event scale_factor_changed"), "") << describe(run, weston);
    EXPECT_EQ(run.starting("event resized"), "") << describe(run, weston);
    const std::string final_line = run.starting("final ");
    EXPECT_EQ(field(final_line, "scale"), used);
    EXPECT_EQ(field(final_line, "inner"), physical);
    EXPECT_EQ(field(final_line, "buffer"),
              std::to_string(c.width * c.used) + "x" + std::to_string((c.height + 36) * c.used));
    EXPECT_EQ(field(final_line, "buffer_scale"), used);
    // A few buffers of at most 38 MB.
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

struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where the screen shows the colour: its bounding box, or nullopt.
std::optional<Region> region_of(const window_toolkit::testing::Image& image, std::uint32_t colour) {
  std::uint32_t left = image.width;
  std::uint32_t top = image.height;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.at(x, y) != colour) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x + 1);
      bottom = std::max(bottom, y + 1);
    }
  }
  if (left >= right) return std::nullopt;
  return Region{left, top, right - left, bottom - top};
}

class WaylandWestonOnX11 : public ::testing::TestWithParam<int> {};

// weston in a window of Xvfb, read back through xwd: the window's content,
// of its own colour and size, with the toolkit's title bar right above it.
TEST_P(WaylandWestonOnX11, TheTitleBarSitsAboveTheUnchangedContent) {
  namespace wt = window_toolkit::testing;
  const auto scale = static_cast<std::uint32_t>(GetParam());
  wt::Xvfb server;
  ASSERT_TRUE(server.started()) << server.error();
  Weston weston({"--width=360", "--height=280", "--scale=" + std::to_string(scale)},
                server.display());
  ASSERT_TRUE(weston.wait_ready()) << weston.log();
  ChildOptions options;
  options.extra_env = weston.environment();
  Child program(WAYLAND_WINDOW_PROGRAM, {"--exit-on-close", "1"}, options);

  const auto give_up = std::chrono::steady_clock::now() + wt::kWaitLimit;
  std::optional<wt::Image> image;
  std::optional<Region> content;
  while (std::chrono::steady_clock::now() < give_up) {
    image = wt::decode_xwd(wt::run_on_display(server.display(), "xwd", {"-root", "-silent"}).out);
    if (image) content = region_of(*image, 0x2080C0);
    if (content && content->width == 200 * scale && content->y >= 36 * scale &&
        image->at(content->x, content->y - 1) != 0x2080C0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(image && content) << weston.log();
  if (const char* keep = std::getenv("TOOLKIT_TEST_SCREENSHOT_DIR")) {
    wt::write_ppm(*image, std::string(keep) + "/weston-on-x11-" + std::to_string(scale) + ".ppm");
  }
  EXPECT_EQ(content->width, 200 * scale);
  EXPECT_EQ(content->height, 150 * scale);
  const std::uint32_t bar_top = content->y - 36 * scale;
  const std::uint32_t bar = image->at(content->x + 4 * scale, bar_top + 18 * scale);
  // Active or not, as weston has it: the bar's colour over its whole height,
  // and not above it.
  EXPECT_TRUE(bar == 0x363a40 || bar == 0x2e3136) << std::hex << bar;
  EXPECT_EQ(image->at(content->x + 4 * scale, bar_top), bar);
  EXPECT_EQ(image->at(content->x + 4 * scale, content->y - 1), bar);
  EXPECT_NE(image->at(content->x + 4 * scale, bar_top - 1), bar);
  EXPECT_EQ(image->at(content->x + 30 * scale, bar_top + 2 * scale), bar);
  // The close button's cross and the title block in the light text colour.
  std::uint32_t lit = 0;
  for (std::uint32_t y = bar_top; y < content->y; ++y) {
    for (std::uint32_t x = content->x + content->width - 36 * scale;
         x < content->x + content->width; ++x) {
      lit += image->at(x, y) == 0xebecee || image->at(x, y) == 0x96999e;
    }
  }
  EXPECT_GT(lit, 4 * scale);
  const std::uint32_t title = image->at(content->x + 72 * scale, bar_top + 18 * scale);
  EXPECT_TRUE(title == 0xebecee || title == 0x96999e) << std::hex << title;
}

INSTANTIATE_TEST_SUITE_P(Scales, WaylandWestonOnX11, ::testing::Values(1, 2));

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
      if (accepts_connections(runtime_dir_ / socket_name_)) return ::testing::AssertionSuccess();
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

// The window program's run (a 200 x 150 window that ends on its close
// request) on the scripted compositor, with what the compositor logged.
struct FakeRun {
  tests::support::ChildOutcome outcome;
  std::vector<std::string> compositor_log;
  bool ready = false;
};

FakeRun run_on_fake_compositor(int scale, const std::string& mode) {
  FakeCompositor compositor(scale, mode);
  FakeRun run;
  run.ready = compositor.wait_ready();
  if (!run.ready) return run;
  ChildOptions options;
  options.extra_env = compositor.environment();
  run.outcome = tests::support::run_child(
      WAYLAND_WINDOW_PROGRAM, {"--exit-on-close", "1", "--width", "200", "--height", "150"},
      options);
  run.compositor_log = compositor.finish();
  return run;
}

class WaylandFakeCompositor : public ::testing::TestWithParam<int> {};

TEST_P(WaylandFakeCompositor, InputCloseDecorationsAndConfigureArriveAsTheirEvents) {
  const int scale = GetParam();
  const FakeRun run = run_on_fake_compositor(scale, {});
  ASSERT_TRUE(run.ready);
  const tests::support::ChildOutcome& outcome = run.outcome;
  const std::vector<std::string>& compositor_log = run.compositor_log;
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
  // One output: the window starts at its scale.
  std::vector<std::string> expected;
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

  // What the compositor saw: title, app id, minimum size and server-side
  // decorations asked for before the initial commit, no buffer before the
  // first configure, then XRGB8888 buffers of the colour at the output's
  // scale from the first on. The compositor draws the decorations: no
  // title bar, no window geometry.
  const auto at = [&](const std::string& line) {
    return std::find(compositor_log.begin(), compositor_log.end(), line) - compositor_log.begin();
  };
  const auto missing = static_cast<std::ptrdiff_t>(compositor_log.size());
  const std::string format = std::to_string(kXrgb8888);
  const std::string first_commit = "commit " + size(200, 150) + " scale " + std::to_string(scale) +
                                   " format " + format + " pixel 2080c0";
  const std::string last_commit = "commit " + size(300, 200) + " scale " + std::to_string(scale) +
                                  " format " + format + " pixel 2080c0";
  for (const std::string& line :
       {std::string("title Wayland test window"), std::string("app id wayland-test-window"),
        std::string("min size 100x80"), std::string("decoration mode 2"),
        std::string("initial commit"), std::string("ack configure"), first_commit, last_commit}) {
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
  for (const auto& line : compositor_log) EXPECT_FALSE(line.starts_with("window geometry")) << line;
}

INSTANTIATE_TEST_SUITE_P(Scales, WaylandFakeCompositor, ::testing::Values(1, 2));

// Lines of `lines` that start with one of the prefixes, in their order.
std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& prefixes) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    for (const auto& prefix : prefixes) {
      if (line.starts_with(prefix)) {
        kept.push_back(line);
        break;
      }
    }
  }
  return kept;
}

class WaylandFakeCompositorClientSide : public ::testing::TestWithParam<int> {};

// Without xdg-decoration the toolkit draws the title bar above the content
// and handles the pointer on it: the content keeps its size and its
// positions; presses on the edges, the bar and its buttons become the
// compositor's requests, close the window's close request.
TEST_P(WaylandFakeCompositorClientSide, TheBarIsDrawnAndItsPressesBecomeRequests) {
  const int scale = GetParam();
  const FakeRun run = run_on_fake_compositor(scale, "client-side");
  ASSERT_TRUE(run.ready);
  const tests::support::ChildOutcome& outcome = run.outcome;
  const std::vector<std::string>& compositor_log = run.compositor_log;
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << joined(compositor_log);

  std::vector<std::string> lines;
  std::istringstream out(outcome.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  const auto px = [&](int logical) { return std::to_string(logical * scale) + ".00"; };
  // The maximized configure's 300 x 200 is the frame's: the content is
  // 36 logical pixels less high. Restored with 0 x 0, the content has its
  // size from before again.
  const std::string maximized = std::to_string(300 * scale) + "x" + std::to_string(164 * scale);
  const std::string restored = std::to_string(200 * scale) + "x" + std::to_string(150 * scale);
  EXPECT_EQ(starting_with(lines, {"event "}),
            (std::vector<std::string>{"event cursor_moved " + px(100) + " " + px(64),
                                      "event cursor_left", "event resized " + maximized,
                                      "event resized " + restored, "event close_requested"}))
      << outcome.out;
  const std::string final_line = starting_with(lines, {"final "}).at(0);
  EXPECT_EQ(field(final_line, "inner"), restored);
  EXPECT_EQ(field(final_line, "decorations"), "client");

  const std::string frame = std::to_string(200 * scale) + "x" + std::to_string(186 * scale);
  const std::vector<std::string> drawn =
      starting_with(compositor_log, {"min size", "window geometry", "commit", "frame"});
  ASSERT_GE(drawn.size(), 4u) << joined(compositor_log);
  EXPECT_EQ(std::vector<std::string>(drawn.begin(), drawn.begin() + 4),
            (std::vector<std::string>{
                "min size 100x116", "window geometry 0 0 200x186",
                "commit " + frame + " scale " + std::to_string(scale) + " format 1 pixel 2e3136",
                // The bar (inactive: never activated) above the content's colour.
                "frame top 2e3136 bottom 2080c0"}))
      << joined(compositor_log);
  // Maximize follows the configure: once maximized its button restores.
  EXPECT_EQ(
      starting_with(compositor_log, {"resize", "window menu", "move", "set m", "unset", "app id"}),
      (std::vector<std::string>{"app id wayland-test-window", "resize edges 4", "resize edges 9",
                                "window menu at 60 18", "move", "set maximized", "set minimized",
                                "unset maximized"}))
      << joined(compositor_log);
}

INSTANTIATE_TEST_SUITE_P(Scales, WaylandFakeCompositorClientSide, ::testing::Values(1, 2));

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
