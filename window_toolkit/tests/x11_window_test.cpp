/*
 * Runs the toolkit's test window program (TOOLKIT_TEST_WINDOW with "x11", a title and a colour) on
 * a private Xvfb and checks it from outside with xprop, xwininfo, xdotool, xwd and a raw
 * WM_DELETE_WINDOW message. Each check matches the lines the program prints. The fixture's SetUp
 * waits for the first frame at 360 x 380 and then finds the window id by exact title. Tests
 * usually record the current line count before acting, so a line printed earlier cannot satisfy a
 * wait. Line indexes returned by wait_for_line also prove the order of events. The standalone
 * tests each start their own server for a lost connection, an Xft.dpi scale and an unsupported
 * depth.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "window_toolkit/tests/window_test_support.hpp"

namespace window_toolkit::testing {
namespace {

using ::testing::HasSubstr;

// xdotool treats the search name as a regular expression; it is anchored with ^ and $ in SetUp.
constexpr const char* kTitle = "Toolkit test window";
// This is the same value the program receives as "3366cc", compared against decoded pixels that
// have the top byte cleared.
constexpr std::uint32_t kColour = 0x3366cc;

class X11WindowGui : public ::testing::Test {
 protected:
  // server_ is constructed with the fixture, so Xvfb is already running here; a failed ASSERT
  // stops the test before the body runs.
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.error();
    program_ = std::make_unique<LineChild>(TOOLKIT_TEST_WINDOW,
                                           std::vector<std::string>{"x11", kTitle, "3366cc"},
                                           window_environment("DISPLAY", server_.display()));
    ASSERT_TRUE(program_->started());
    // Waiting for the first presented frame means the window is mapped and drawn before xdotool
    // searches for it. 360 x 380 is the program's size at scale 1.
    ASSERT_TRUE(program_->wait_for_line("presented 360 380")) << program_->transcript();
    auto found = tool("xdotool", {"search", "--sync", "--name", std::string("^") + kTitle + "$"});
    ASSERT_EQ(found.status, 0) << found.err;
    // xdotool prints one decimal id per line. The first is kept, and later std::stoul reads it in
    // base 10.
    window_ = found.out.substr(0, found.out.find('\n'));
    ASSERT_FALSE(window_.empty());
  }

  tests::support::ChildOutcome tool(const std::string& name, const std::vector<std::string>& args) {
    return run_on_display(server_.display(), name, args);
  }

  // Runs xdotool and waits for the line the program answers with.
  void expect_after(const std::vector<std::string>& xdotool_args, const std::string& line) {
    // Lines printed before the tool runs are skipped.
    const std::size_t from = program_->lines().size();
    auto done = tool("xdotool", xdotool_args);
    ASSERT_EQ(done.status, 0) << done.err;
    ASSERT_TRUE(program_->wait_for_line(line, from))
        << "no \"" << line << "\" after xdotool " << ::testing::PrintToString(xdotool_args) << ":\n"
        << program_->transcript();
  }

  // Takes the whole 800 x 600 root. EXPECT is used instead of ASSERT because this helper returns a
  // value. With TOOLKIT_TEST_SCREENSHOT_DIR set, the image is also saved as <test name>.ppm there.
  Image screenshot() {
    auto shot = tool("xwd", {"-root", "-silent"});
    EXPECT_EQ(shot.status, 0) << shot.err;
    auto image = decode_xwd(shot.out);
    EXPECT_TRUE(image) << "unreadable xwd output";
    if (!image) return {};
    if (const char* keep = std::getenv("TOOLKIT_TEST_SCREENSHOT_DIR")) {
      write_ppm(*image, std::string(keep) + "/" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                            ".ppm");
    }
    return *image;
  }

  Xvfb server_;
  std::unique_ptr<LineChild> program_;
  std::string window_;
};

TEST_F(X11WindowGui, TitleMinimumSizeAndTheColourOnScreen) {
  auto properties =
      tool("xprop", {"-id", window_, "_NET_WM_NAME", "WM_NAME", "WM_NORMAL_HINTS", "WM_PROTOCOLS"});
  ASSERT_EQ(properties.status, 0) << properties.err;
  EXPECT_THAT(properties.out, HasSubstr("_NET_WM_NAME(UTF8_STRING) = \"Toolkit test window\""));
  EXPECT_THAT(properties.out, HasSubstr("WM_NAME(STRING) = \"Toolkit test window\""));
  // The minimum size hint equals the initial size, 360 by 380.
  EXPECT_THAT(properties.out, HasSubstr("program specified minimum size: 360 by 380"));
  EXPECT_THAT(properties.out, HasSubstr("WM_DELETE_WINDOW"));

  // Who the window is: class, process and machine, and that it takes the
  // keyboard.
  auto identity =
      tool("xprop", {"-id", window_, "WM_CLASS", "_NET_WM_PID", "WM_CLIENT_MACHINE", "WM_HINTS"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so host stays terminated even if the name is
  // cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_THAT(identity.out,
              HasSubstr("WM_CLASS(STRING) = \"toolkit-test-window\", \"Toolkit-test-window\"\n"));
  EXPECT_THAT(identity.out,
              HasSubstr("_NET_WM_PID(CARDINAL) = " + std::to_string(program_->pid()) + "\n"));
  EXPECT_THAT(identity.out, HasSubstr("WM_CLIENT_MACHINE(STRING) = \"" + std::string(host) + "\""));
  EXPECT_THAT(identity.out, HasSubstr("Client accepts input or input focus: True"));

  auto info = tool("xwininfo", {"-id", window_});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("Width: 360"));
  EXPECT_THAT(info.out, HasSubstr("Height: 380"));
  EXPECT_THAT(info.out, HasSubstr("Map State: IsViewable"));

  // No window manager: the window sits at the root's top left.
  const Image image = screenshot();
  ASSERT_EQ(image.width, 800u);
  // (359, 379) is the window's last pixel. (360, 190) and (180, 380) lie just to the right of it
  // and just below it.
  EXPECT_EQ(image.at(0, 0), kColour);
  EXPECT_EQ(image.at(180, 190), kColour);
  EXPECT_EQ(image.at(359, 379), kColour);
  EXPECT_NE(image.at(360, 190), kColour);
  EXPECT_NE(image.at(180, 380), kColour);

  // Created with scale 1 (no Xft.dpi), the proxy's events arrived in order,
  // and a second loop was refused.
  const std::string all = program_->transcript();
  EXPECT_THAT(all, HasSubstr("window 360 380 scale 1.000000\n"));
  EXPECT_THAT(all, HasSubstr("second loop: The event loop can be created only once per process"));
  // The three lines must appear one after another, in this order.
  ASSERT_TRUE(program_->wait_for_line("user 3"));
  EXPECT_THAT(program_->transcript(), HasSubstr("user 1\nuser 2\nuser 3\n"));
}

TEST_F(X11WindowGui, PointerAndKeys) {
  expect_after({"windowfocus", "--sync", window_}, "focused");
  expect_after({"mousemove", "--sync", "--window", window_, "40", "50"}, "cursor 40 50");
  expect_after({"click", "1"}, "mouse pressed left");
  ASSERT_TRUE(program_->wait_for_line("mouse released left"));
  // A click sends both press and release, so waiting for the release also covers the press.
  expect_after({"click", "3"}, "mouse released right");
  expect_after({"key", "Tab"}, "key pressed tab");
  ASSERT_TRUE(program_->wait_for_line("key released tab"));

  // Shift+Tab: Shift first, then Tab (as ISO_Left_Tab), then Shift let go.
  std::size_t from = program_->lines().size();
  // The wait ends at the release. Each search below then starts from `from`, and the returned
  // indexes give the order.
  expect_after({"key", "shift+Tab"}, "modifiers shift=0");
  auto shift_on = program_->wait_for_line("modifiers shift=1", from);
  auto tab = program_->wait_for_line("key pressed tab", from);
  auto shift_off = program_->wait_for_line("modifiers shift=0", from);
  ASSERT_TRUE(shift_on && tab && shift_off) << program_->transcript();
  EXPECT_LT(*shift_on, *tab);
  EXPECT_LT(*tab, *shift_off);

  expect_after({"key", "Return"}, "key pressed enter");
  expect_after({"key", "KP_Enter"}, "key pressed enter");
  expect_after({"key", "space"}, "key pressed space");
  expect_after({"key", "a"}, "key pressed other");
  ASSERT_TRUE(program_->wait_for_line("key released other"));

  // A held key: one press, repeated presses, one release.
  from = program_->lines().size();
  // b is held until the first repeat shows up. Only "key " lines are kept from `from` on: one
  // press, then repeats only, then one release.
  expect_after({"keydown", "b"}, "key pressed other repeat");
  expect_after({"keyup", "b"}, "key released other");
  std::vector<std::string> held(program_->lines().begin() + static_cast<long>(from),
                                program_->lines().end());
  std::erase_if(held, [](const std::string& line) { return !line.starts_with("key "); });
  ASSERT_GE(held.size(), 3u) << program_->transcript();
  EXPECT_EQ(held.front(), "key pressed other");
  EXPECT_EQ(held.back(), "key released other");
  for (std::size_t i = 1; i + 1 < held.size(); ++i) EXPECT_EQ(held[i], "key pressed other repeat");

  // (700, 500) is outside the 360 x 380 window at the top left.
  expect_after({"mousemove", "--sync", "700", "500"}, "cursor left");

  // The focus leaves for the root window and comes back.
  auto root = tool("xwininfo", {"-root"});
  const auto id_at = root.out.find("Window id: ");
  ASSERT_NE(id_at, std::string::npos) << root.out;
  // 11 is the length of "Window id: "; the id is the token after it, up to the next space.
  const std::string root_id =
      root.out.substr(id_at + 11, root.out.find(' ', id_at + 11) - id_at - 11);
  // Shift is held meanwhile: the window hears of it again when the focus
  // is back.
  expect_after({"keydown", "shift"}, "modifiers shift=1");
  expect_after({"windowfocus", "--sync", root_id}, "unfocused");
  from = program_->lines().size();
  expect_after({"windowfocus", "--sync", window_}, "focused");
  ASSERT_TRUE(program_->wait_for_line("modifiers shift=1", from)) << program_->transcript();
  expect_after({"keyup", "shift"}, "modifiers shift=0");

  // Escape makes the program end with status 0 and print these two closing lines.
  expect_after({"key", "Escape"}, "key pressed escape");
  EXPECT_EQ(program_->wait_exit(), 0) << program_->transcript();
  EXPECT_THAT(program_->transcript(), HasSubstr("send after end: refused\nclosed\n"));
}

TEST_F(X11WindowGui, ResizeGivesResizedAndARedraw) {
  std::size_t from = program_->lines().size();
  // Waiting for the frame at the new size means the screenshot shows it; the resized line must
  // come before it.
  expect_after({"windowsize", "--sync", window_, "500", "450"}, "presented 500 450");
  ASSERT_TRUE(program_->wait_for_line("resized 500 450", from));
  const Image image = screenshot();
  EXPECT_EQ(image.at(499, 449), kColour);
  EXPECT_NE(image.at(500, 449), kColour);
}

TEST_F(X11WindowGui, AFrameLargerThanOneRequestGoesInStrips) {
  // 2100 x 2100 words exceed Xvfb's largest request (16 MiB with
  // BIG-REQUESTS); moved up, the screen shows rows of the second strip. The
  // frame after the resize covers what the server cleared.
  ASSERT_EQ(tool("xdotool", {"windowmove", "--sync", window_, "0", "-1800"}).status, 0);
  const std::size_t from = program_->lines().size();
  ASSERT_EQ(tool("xdotool", {"windowsize", "--sync", window_, "2100", "2100"}).status, 0);
  auto resized = program_->wait_for_line("resized 2100 2100", from);
  ASSERT_TRUE(resized) << program_->transcript();
  ASSERT_TRUE(program_->wait_for_line("presented 2100 2100", *resized)) << program_->transcript();
  const Image image = screenshot();
  EXPECT_EQ(image.at(10, 10), kColour);
  // Moved to y = -1800, the 2100-row window ends at screen row 300, so row 299 is its last visible
  // row and row 300 lies below it.
  EXPECT_EQ(image.at(799, 299), kColour);
  EXPECT_NE(image.at(10, 300), kColour);
  // No line of the transcript may contain "error".
  EXPECT_EQ(program_->transcript().find("error"), std::string::npos) << program_->transcript();
}

TEST_F(X11WindowGui, DeleteWindowMessageGivesCloseRequested) {
  const std::size_t from = program_->lines().size();
  // An empty string means the message was sent and the server answered the round trip.
  ASSERT_EQ(send_delete_window(server_.display(), static_cast<std::uint32_t>(std::stoul(window_))),
            "");
  ASSERT_TRUE(program_->wait_for_line("close requested", from)) << program_->transcript();
  EXPECT_EQ(program_->wait_exit(), 0);
}

}  // namespace
}  // namespace window_toolkit::testing

namespace window_toolkit::testing {
namespace {

// Writes RESOURCE_MANAGER on the root as an 8-bit string. The program reads Xft.dpi from it: 192
// gives scale 2 and 144 gives 1.5, that is, dpi divided by 96.
tests::support::ChildOutcome set_xft_dpi(const std::string& display, const std::string& dpi) {
  return run_on_display(display, "xprop",
                        {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                         "Xcursor.size:\t24\nXft.dpi:\t" + dpi + "\n"});
}

// Returns only the "minimum size: W by H" part of xprop's output. Without that part, it returns
// all of xprop's output, so a failed comparison shows what xprop printed.
std::string min_size_hint(const std::string& display, const std::string& window) {
  auto hints = run_on_display(display, "xprop", {"-id", window, "WM_NORMAL_HINTS"});
  const auto at = hints.out.find("minimum size: ");
  if (at == std::string::npos) return hints.out + hints.err;
  return hints.out.substr(at, hints.out.find('\n', at) - at);
}

TEST(X11ConnectionGui, ALostConnectionEndsTheRunWithItsText) {
  Xvfb server;
  ASSERT_TRUE(server.started()) << server.error();
  std::vector<std::string> environment = window_environment("DISPLAY", server.display());
  // The Display of a lost connection is kept, since Xlib would end the
  // process on closing it; once the libraries are closed, what it holds
  // looks like a leak to a sanitized build.
  std::erase_if(environment,
                [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  // Any inherited ASAN_OPTIONS is replaced, leaving exactly one entry that turns off leak
  // detection.
  environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  LineChild program(TOOLKIT_TEST_WINDOW, {"x11", kTitle, "3366cc"}, environment);
  ASSERT_TRUE(program.wait_for_line("presented 360 380")) << program.transcript();
  // Ending Xvfb cuts the connection while the program runs.
  server.stop();
  // The loop notices it, or the presenter when a frame is under way.
  ASSERT_TRUE(program.wait_for([](const std::string& line) {
    return line.starts_with("loop error: Lost the connection to the X server") ||
           line.starts_with("error: Lost the connection to the X server");
  })) << program.transcript();
  // The program carries on after the loop, past the end of the connection.
  EXPECT_EQ(program.wait_exit(), 1);
  // The program still exits with 1, and "closed" is its last line.
  EXPECT_EQ(program.lines().back(), "closed") << program.transcript();
}

TEST(X11ScaleGui, XftDpiGivesTheScaleFactorAndItsChangesArrive) {
  Xvfb server;
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_EQ(set_xft_dpi(server.display(), "192").status, 0);
  LineChild program(TOOLKIT_TEST_WINDOW, {"x11", kTitle, "3366cc"},
                    window_environment("DISPLAY", server.display()));
  // The logical size 360 x 380 at scale 2 gives 720 x 760 pixels.
  ASSERT_TRUE(program.wait_for_line("presented 720 760")) << program.transcript();
  EXPECT_THAT(program.transcript(), HasSubstr("window 720 760 scale 2.000000\n"));
  auto found = run_on_display(server.display(), "xdotool", {"search", "--name", kTitle});
  ASSERT_EQ(found.status, 0);
  const std::string window = found.out.substr(0, found.out.find('\n'));
  EXPECT_EQ(min_size_hint(server.display(), window), "minimum size: 720 by 760");

  // A change keeps the logical size: the window asks for it at the new
  // scale, after the new hints.
  ASSERT_EQ(set_xft_dpi(server.display(), "144").status, 0);
  // Each following wait starts at the index of the previous match, so scale change, resize and
  // frame must arrive in that order. At 1.5 the same logical size is 540 x 570.
  auto changed = program.wait_for_line("scale 1.500000");
  ASSERT_TRUE(changed) << program.transcript();
  auto resized = program.wait_for_line("resized 540 570", *changed);
  ASSERT_TRUE(resized) << program.transcript();
  ASSERT_TRUE(program.wait_for_line("presented 540 570", *resized)) << program.transcript();
  EXPECT_EQ(min_size_hint(server.display(), window), "minimum size: 540 by 570");
  auto info = run_on_display(server.display(), "xwininfo", {"-id", window});
  EXPECT_THAT(info.out, HasSubstr("Width: 540"));
  EXPECT_THAT(info.out, HasSubstr("Height: 570"));
}

}  // namespace
}  // namespace window_toolkit::testing

namespace window_toolkit::testing {
namespace {

// Xvfb at depth 16 has no 24- or 32-bit visual, so the program must refuse with exactly this text
// and exit with 1.
TEST(X11VisualGui, AScreenWithoutA24BitVisualIsRefusedWithAText) {
  Xvfb server(16);
  ASSERT_TRUE(server.started()) << server.error();
  LineChild program(TOOLKIT_TEST_WINDOW, {"x11", kTitle, "3366cc"},
                    window_environment("DISPLAY", server.display()));
  ASSERT_TRUE(program.wait_for_line(
      "error: The X11 screen's visual is not supported (depth 16, 16-bit pixels): the setup "
      "window needs a 24- or 32-bit TrueColor visual with 8-bit red, green and blue"))
      << program.transcript();
  EXPECT_EQ(program.wait_exit(), 1);
}

}  // namespace
}  // namespace window_toolkit::testing
