// The built updater_bootstrap in window mode against the local update
// service: on Xvfb (the window, its pixels, input through xdotool, the close
// request a window manager sends) and on headless weston (the install in a
// Wayland window, the fall to X11 when the Wayland library cannot be loaded,
// and the re-execution for X11 when the Wayland loop cannot be created).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/tests/test_release.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/weston.hpp"
#include "window_toolkit/tests/window_test_support.hpp"

namespace updater_bootstrap {
namespace {

namespace fs = std::filesystem;
namespace wt = window_toolkit::testing;
using testing::TestRelease;
using ::tests::support::accepts_connections;
using ::tests::support::Child;
using ::tests::support::ChildOptions;
using ::tests::support::ChildOutcome;
using ::tests::support::Weston;
using updater_client::HostVersionTriple;

constexpr HostVersionTriple kVersion{1, 0, 0};
constexpr const char* kGate = "held";

// The window's colours as the screen shows them (0x00RRGGBB).
constexpr std::uint32_t kBackground = 0x282B30;
constexpr std::uint32_t kRetryColour = 0x5865F2;
constexpr std::uint32_t kCancelColour = 0x3C3F46;
constexpr std::uint32_t kWhite = 0xFFFFFF;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What a check of the screen sees: the window's pixel at window coordinates.
class WindowPixels {
 public:
  WindowPixels(const wt::Image& image, const Geometry& at) : image_(image), at_(at) {}
  std::uint32_t at(int x, int y) const {
    const int sx = at_.x + x;
    const int sy = at_.y + y;
    if (sx < 0 || sy < 0 || sx >= static_cast<int>(image_.width) ||
        sy >= static_cast<int>(image_.height)) {
      return 0xFF000000;  // no screen pixel has this value
    }
    return image_.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy));
  }

 private:
  const wt::Image& image_;
  Geometry at_;
};

// The progress bar: its track and fills cover the bar's middle row from
// x = 92 to 268, and background surrounds it.
bool shows_progress_bar(const WindowPixels& p) {
  for (int x = 92; x <= 268; x += 4) {
    if (p.at(x, 248) == kBackground) return false;
  }
  return p.at(86, 248) == kBackground && p.at(274, 248) == kBackground &&
         p.at(180, 240) == kBackground && p.at(180, 256) == kBackground;
}
// Paused: the narrow Cancel and Retry side by side.
bool shows_paused(const WindowPixels& p) {
  return p.at(195, 328) == kRetryColour && p.at(80, 328) == kCancelColour &&
         p.at(180, 328) == kBackground;
}
// The focus line under Retry (or under the narrow Cancel).
bool focus_under_retry(const WindowPixels& p) {
  return p.at(237, 354) == kWhite && p.at(123, 354) != kWhite;
}
bool focus_under_cancel(const WindowPixels& p) {
  return p.at(123, 354) == kWhite && p.at(237, 354) != kWhite;
}

// An X server of the test's own, and the tools that act on it.
class Display {
 public:
  Display() = default;
  bool started() const { return server_.started(); }
  const std::string& error() const { return server_.error(); }
  const std::string& name() const { return server_.display(); }
  void stop() { server_.stop(); }

  ChildOutcome tool(const std::string& program, const std::vector<std::string>& args) const {
    return wt::run_on_display(name(), program, args);
  }

  // The shown window titled "Quillar Setup", waiting for it; "" when none came.
  std::string find_window() const {
    const ChildOutcome found = tool("timeout", {"60", "xdotool", "search", "--sync",
                                                "--onlyvisible", "--name", "^Quillar Setup$"});
    std::istringstream lines(found.out);
    std::string first;
    std::getline(lines, first);
    return first;
  }

  std::optional<Geometry> geometry(const std::string& window) const {
    const ChildOutcome shell = tool("xdotool", {"getwindowgeometry", "--shell", window});
    std::map<std::string, int> values;
    std::istringstream lines(shell.out);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    if (!values.contains("X") || !values.contains("WIDTH")) return std::nullopt;
    return Geometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
  }

  std::optional<wt::Image> screenshot() const {
    return wt::decode_xwd(tool("xwd", {"-root", "-silent"}).out);
  }

  // Takes screenshots until the check holds for the window (redraws come
  // every 50 ms); false after a generous limit.
  bool wait_for_screen(const std::string& window,
                       const std::function<bool(const WindowPixels&)>& check,
                       std::string* last_path = nullptr) const {
    const auto give_up = std::chrono::steady_clock::now() + wt::kWaitLimit;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto at = geometry(window);
      const auto image = screenshot();
      if (at && image) {
        if (check(WindowPixels(*image, *at))) return true;
        if (last_path != nullptr) wt::write_ppm(*image, *last_path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Moves the pointer to the window's (x, y) and clicks the left button.
  void click(const std::string& window, int x, int y) const {
    const ChildOutcome clicked =
        tool("xdotool", {"mousemove", "--sync", "--window", window, std::to_string(x),
                         std::to_string(y), "click", "1"});
    EXPECT_EQ(clicked.status, 0) << clicked.err;
  }

  // Gives the window the keyboard focus and types the keys.
  void keys(const std::string& window, const std::vector<std::string>& names) const {
    std::vector<std::string> args = {"windowfocus", "--sync", window, "key"};
    args.insert(args.end(), names.begin(), names.end());
    const ChildOutcome typed = tool("xdotool", args);
    EXPECT_EQ(typed.status, 0) << typed.err;
  }

 private:
  wt::Xvfb server_;
};

// A unix socket that takes connections and never says a word: a display
// server that hangs. A name that begins with '\0' is an abstract one.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    listening_ = fd_ >= 0 && name.size() < sizeof(address.sun_path);
    if (!listening_) return;
    std::copy(name.begin(), name.end(), address.sun_path);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name.starts_with('\0') ? 0 : 1));
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                 ::listen(fd_, 16) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// An X display number nobody serves, held by a silent socket under the
// abstract name that xcb tries first; nothing is created in /tmp/.X11-unix.
struct SilentX11Display {
  SilentX11Display() {
    for (int number = 4000; number < 4100; ++number) {
      if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
          fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
        continue;
      }
      socket = std::make_unique<SilentSocket>(std::string(1, '\0') + "/tmp/.X11-unix/X" +
                                              std::to_string(number));
      if (socket->listening()) {
        name = ":" + std::to_string(number);
        return;
      }
    }
  }
  std::unique_ptr<SilentSocket> socket;
  std::string name;
};

class SetupWindowE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = TestRelease::start();
    ASSERT_TRUE(release_);
    release_->publish(kVersion, testing::host_tree(kVersion));
  }
  void TearDown() override {
    if (release_) release_->service().open_gate(kGate);
  }

  // The package's download waits at the gate after a few bytes.
  void hold_download() {
    release_->service().set_fault(TestRelease::full_package_path(kVersion),
                                  {.gate = std::string(kGate), .gate_after = 16});
  }
  void release_download() { release_->service().open_gate(kGate); }

  std::unique_ptr<Child> start(std::map<std::string, std::string> env) const {
    env.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    ChildOptions options;
    options.extra_env = std::move(env);
    auto child = std::make_unique<Child>(
        UB_BINARY, std::vector<std::string>{root().string(), "stavik", release_->base_url()},
        options);
    if (!child->started()) ADD_FAILURE() << child->start_error();
    return child;
  }
  std::unique_ptr<Child> start_on(const Display& display) const {
    return start({{"DISPLAY", display.name()}});
  }

  fs::path root() const { return dir_.path() / "root"; }
  std::string log() const {
    const fs::path path = root() / "bootstrap.log";
    return fs::exists(path) ? ::tests::support::read_file(path) : "";
  }
  std::string shot_path(const std::string& name) const {
    return (dir_.path() / (name + ".ppm")).string();
  }

  // Ended by the window with 130, nothing printed.
  static void expect_cancelled(const ChildOutcome& outcome) {
    EXPECT_EQ(outcome.status, 130) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  // Installed in the window: only the version line, nothing on the terminal.
  void expect_installed_in_window(const ChildOutcome& outcome) const {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "app-1.0.0\n");
    EXPECT_FALSE(contains(outcome.err, "Checking for updates")) << outcome.err;
    EXPECT_TRUE(fs::is_directory(root() / "app-1.0.0"));
  }

  ::tests::support::TempDir dir_;
  std::unique_ptr<TestRelease> release_;
};

TEST_F(SetupWindowE2eTest, TheTitledWindowShowsTheBarOfAHeldDownloadAndCancelEndsIt) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  hold_download();
  auto child = start_on(display);
  const std::string window = display.find_window();
  ASSERT_FALSE(window.empty()) << child->finish().err;
  const ChildOutcome name = display.tool("xprop", {"-id", window, "WM_NAME"});
  EXPECT_EQ(name.out, "WM_NAME(STRING) = \"Quillar Setup\"\n");
  const ChildOutcome wm_class = display.tool("xprop", {"-id", window, "WM_CLASS", "_NET_WM_PID"});
  EXPECT_EQ(wm_class.out,
            "WM_CLASS(STRING) = \"quillar-setup\", \"Quillar-setup\"\n"
            "_NET_WM_PID(CARDINAL) = " +
                std::to_string(child->pid()) + "\n");
  const auto geometry = display.geometry(window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 360);
  EXPECT_EQ(geometry->height, 380);

  ASSERT_TRUE(release_->service().wait_at_gate(kGate, 1));
  std::string shot = shot_path("bar");
  EXPECT_TRUE(display.wait_for_screen(window, shows_progress_bar, &shot))
      << "last screenshot: " << shot;

  display.click(window, 180, 340);
  expect_cancelled(child->finish());
  EXPECT_FALSE(fs::exists(root() / "app-1.0.0"));
  EXPECT_EQ(log(), "");
}

// How a test ends the window before success.
enum class Ending { Escape, CloseRequest, EscapeWhilePaused };

class EndBeforeSuccess : public SetupWindowE2eTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndBeforeSuccess, EndsWith130AndPrintsNothing) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  if (GetParam() == Ending::EscapeWhilePaused) {
    release_->service().set_fault(std::string(::tests::update_service::kManifestPath),
                                  {.status = 404});
  } else {
    hold_download();
  }
  auto child = start_on(display);
  const std::string window = display.find_window();
  ASSERT_FALSE(window.empty()) << child->finish().err;
  if (GetParam() == Ending::EscapeWhilePaused) {
    ASSERT_TRUE(display.wait_for_screen(window, shows_paused));
  } else {
    ASSERT_TRUE(release_->service().wait_at_gate(kGate, 1));
  }
  if (GetParam() == Ending::CloseRequest) {
    ASSERT_EQ(
        wt::send_delete_window(display.name(), static_cast<std::uint32_t>(std::stoul(window))), "");
  } else {
    display.keys(window, {"Escape"});
  }
  const ChildOutcome outcome = child->finish();
  EXPECT_EQ(outcome.status, 130) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  if (GetParam() == Ending::EscapeWhilePaused) {
    EXPECT_TRUE(outcome.err.starts_with("Installation failed: ")) << outcome.err;
  } else {
    EXPECT_EQ(outcome.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, EndBeforeSuccess,
                         ::testing::Values(Ending::Escape, Ending::CloseRequest,
                                           Ending::EscapeWhilePaused),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::Escape:
                               return "Escape";
                             case Ending::CloseRequest:
                               return "CloseRequest";
                             case Ending::EscapeWhilePaused:
                               return "EscapeWhilePaused";
                           }
                           return "unknown";
                         });

enum class RetryBy { Click, TabAndEnter };

class RetryAfterFailure : public SetupWindowE2eTest,
                          public ::testing::WithParamInterface<RetryBy> {};

// The first run fails (its manifest is refused once): the window pauses and
// says so on standard error; Retry runs again, succeeds, and the window
// closes itself.
TEST_P(RetryAfterFailure, PausesThenRetryRunsAgainAndTheWindowClosesItself) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  release_->service().set_fault(std::string(::tests::update_service::kManifestPath),
                                {.status = 404, .times = 1});
  auto child = start_on(display);
  const std::string window = display.find_window();
  ASSERT_FALSE(window.empty()) << child->finish().err;
  std::string shot = shot_path("paused");
  ASSERT_TRUE(display.wait_for_screen(window, shows_paused, &shot)) << shot;
  // A failure focuses Retry.
  EXPECT_TRUE(display.wait_for_screen(window, focus_under_retry));

  if (GetParam() == RetryBy::Click) {
    display.click(window, 237, 340);
  } else {
    display.keys(window, {"Tab"});
    EXPECT_TRUE(display.wait_for_screen(window, focus_under_cancel));
    display.keys(window, {"Tab"});
    EXPECT_TRUE(display.wait_for_screen(window, focus_under_retry));
    display.keys(window, {"Return"});
  }
  const ChildOutcome outcome = child->finish();
  expect_installed_in_window(outcome);
  // One failure line, from the first run.
  EXPECT_TRUE(outcome.err.starts_with("Installation failed: ")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(release_->service().requests_for(TestRelease::full_package_path(kVersion)).size(), 1u);
  EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, RetryAfterFailure,
                         ::testing::Values(RetryBy::Click, RetryBy::TabAndEnter),
                         [](const auto& info) {
                           return info.param == RetryBy::Click ? "Click" : "TabAndEnter";
                         });

TEST_F(SetupWindowE2eTest, AfterSuccessTheWindowClosesItselfAndOnlyTheVersionIsPrinted) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  hold_download();
  auto child = start_on(display);
  ASSERT_FALSE(display.find_window().empty()) << child->finish().err;
  release_download();
  const ChildOutcome outcome = child->finish();
  expect_installed_in_window(outcome);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(log(), "");
}

// The display goes away while the download is held: the window gives up and
// says why, and the installation it started finishes on the terminal, without
// a second one.
TEST_F(SetupWindowE2eTest, ADisplayLostWhileInstallingFinishesTheSameInstallationOnTheTerminal) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  hold_download();
  auto child = start_on(display);
  const std::string window = display.find_window();
  ASSERT_FALSE(window.empty()) << child->finish().err;
  ASSERT_TRUE(release_->service().wait_at_gate(kGate, 1));
  // The window has taken the download's progress (the bar shows), so what
  // is left in its channel comes after the check.
  std::string shot = shot_path("bar");
  ASSERT_TRUE(display.wait_for_screen(window, shows_progress_bar, &shot))
      << "last screenshot: " << shot;
  display.stop();
  // The download goes on once the window has given up.
  const auto give_up = std::chrono::steady_clock::now() + wt::kWaitLimit;
  while (!contains(log(), "Setup window unavailable: ") &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  release_download();
  const ChildOutcome outcome = child->finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "app-1.0.0\n");
  const std::string line = outcome.err.substr(0, outcome.err.find('\n') + 1);
  EXPECT_TRUE(line.starts_with("Setup window unavailable: ")) << outcome.err;
  EXPECT_TRUE(line.ends_with("; continuing in terminal mode.\n")) << outcome.err;
  EXPECT_EQ(log(), line);
  // The running installation's progress, from where it was: no new check.
  EXPECT_FALSE(contains(outcome.err, "Checking for updates")) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, " - downloaded ")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("\nStarting...\n")) << outcome.err;
  EXPECT_EQ(release_->service().requests_for(TestRelease::full_package_path(kVersion)).size(), 1u);
}

TEST_F(SetupWindowE2eTest, OnWestonTheInstallCompletesInAWaylandWindow) {
  Weston weston({});
  ASSERT_TRUE(weston.wait_ready());
  const ChildOutcome outcome = start(weston.environment())->finish();
  expect_installed_in_window(outcome);
  EXPECT_EQ(outcome.err, "") << weston.log();
  EXPECT_EQ(log(), "");
}

// The scripted compositor offers no xdg-decoration: the window draws its own
// title bar above its unchanged content, and a click on the bar's close
// button while installing ends the program as a close request does. The
// compositor saw the window's app id and the move, resize, window-menu,
// maximize and minimize requests of the presses before.
TEST_F(SetupWindowE2eTest, OnACompositorWithoutDecorationsTheTitleBarsCloseEndsWith130) {
  ::tests::support::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const std::string socket = "wayland-fake-" + std::to_string(::getpid());
  ChildOptions options;
  options.extra_env = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
  Child compositor(WAYLAND_FAKE_COMPOSITOR, {socket, "2", "client-side"}, options);
  const auto give_up = std::chrono::steady_clock::now() + wt::kWaitLimit;
  while (!accepts_connections(runtime.path() / socket) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  hold_download();
  const ChildOutcome outcome =
      start({{"XDG_RUNTIME_DIR", runtime.path().string()}, {"WAYLAND_DISPLAY", socket}})->finish();
  const std::string seen = compositor.finish().out;
  expect_cancelled(outcome);
  EXPECT_FALSE(fs::exists(root() / "app-1.0.0"));
  for (const char* line :
       {"app id quillar-setup\n", "min size 360x416\n", "window geometry 0 0 360x416\n",
        "commit 720x832 scale 2 format 1 pixel 2e3136\n", "frame top 2e3136 bottom 282b30\n",
        "resize edges 4\n", "resize edges 9\n", "window menu at 60 18\n", "move\n",
        "set maximized\n", "set minimized\n"}) {
    EXPECT_TRUE(contains(seen, line)) << line << seen;
  }
}

// libwayland-client cannot be loaded: on the loader's search path its two
// file names are files that are no library. The same process goes on to X11.
TEST_F(SetupWindowE2eTest, AWaylandLibraryThatCannotBeLoadedFallsToX11WithItsLine) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  const fs::path libraries = dir_.path() / "no-wayland";
  fs::create_directories(libraries);
  for (const char* name : {"libwayland-client.so.0", "libwayland-client.so"}) {
    ::tests::support::write_file(libraries / name, "not a library\n");
  }
  hold_download();
  auto child = start({{"DISPLAY", display.name()},
                      {"WAYLAND_DISPLAY", "wayland-unused"},
                      {"LD_LIBRARY_PATH", libraries.string()}});
  ASSERT_FALSE(display.find_window().empty()) << child->finish().err;
  release_download();
  const ChildOutcome outcome = child->finish();
  expect_installed_in_window(outcome);
  const std::string line =
      "Wayland setup unavailable: Missing GUI library (libwayland-client.so.0: " +
      (libraries / "libwayland-client.so.0").string();
  EXPECT_TRUE(outcome.err.starts_with(line)) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "; libwayland-client.so: ")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("); trying X11.\n")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(log(), outcome.err);
}

// The Wayland socket does not exist: the event loop cannot be created, so the
// program re-executes itself (same process id, the retry variable in the new
// image's environment) and comes up on X11.
TEST_F(SetupWindowE2eTest, AWaylandLoopThatCannotBeCreatedReexecutesIntoX11) {
  Display display;
  ASSERT_TRUE(display.started()) << display.error();
  ::tests::support::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  hold_download();
  auto child = start({{"DISPLAY", display.name()},
                      {"WAYLAND_DISPLAY", "wayland-missing"},
                      {"XDG_RUNTIME_DIR", runtime.path().string()}});
  ASSERT_FALSE(display.find_window().empty()) << child->finish().err;
  const std::string environ =
      ::tests::support::read_file("/proc/" + std::to_string(child->pid()) + "/environ");
  EXPECT_TRUE(contains(environ, std::string("QUILLAR_BOOTSTRAP_X11_RETRY=1") + '\0'));
  release_download();
  const ChildOutcome outcome = child->finish();
  expect_installed_in_window(outcome);
  EXPECT_TRUE(outcome.err.starts_with("Wayland setup unavailable: ")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("; trying X11.\n")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(log(), outcome.err);
}

// A display server that takes the connection and never answers: the back end
// gives up on it after its deadline as on any other failure to connect, and
// the installation runs on the terminal. With both set, Wayland's failure
// re-executes the program for X11 first.
TEST_F(SetupWindowE2eTest, ADisplayThatNeverAnswersFallsBackToTheTerminal) {
  ::tests::support::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const SilentSocket wayland((runtime / "wayland-silent").string());
  const SilentX11Display x11;
  ASSERT_TRUE(wayland.listening());
  ASSERT_FALSE(x11.name.empty());
  const std::string wayland_line =
      "Wayland setup unavailable: The Wayland compositor did not answer within 5 seconds; "
      "trying X11.\n";
  const std::string x11_reason =
      "The X11 display \"" + x11.name + "\" did not answer within 5 seconds";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"Wayland",
       {{"WAYLAND_DISPLAY", "wayland-silent"}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
       "Setup window unavailable: The Wayland compositor did not answer within 5 seconds; "
       "continuing in terminal mode.\n"},
      {"X11",
       {{"DISPLAY", x11.name}},
       "Setup window unavailable: " + x11_reason + "; continuing in terminal mode.\n"},
      {"Wayland, then X11",
       {{"WAYLAND_DISPLAY", "wayland-silent"},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"DISPLAY", x11.name}},
       wayland_line + "Setup window unavailable: " + x11_reason +
           "; continuing in terminal mode.\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root());
    const ChildOutcome outcome = start(c.env)->finish();
    EXPECT_EQ(outcome.status, 0) << c.what << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "app-1.0.0\n") << c.what;
    EXPECT_TRUE(outcome.err.starts_with(c.log)) << c.what << ": " << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "Checking for updates")) << c.what << ": " << outcome.err;
    EXPECT_EQ(log(), c.log) << c.what;
  }
}

}  // namespace
}  // namespace updater_bootstrap
