#pragma once

// What the window tests share: an Xvfb server on a free display, a child
// whose standard output is read line by line as it comes, and tools run
// against a display.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace window_toolkit::testing {

using namespace std::chrono_literals;

// Generous: CI machines are loaded.
inline constexpr std::chrono::seconds kWaitLimit{60};

// The environment every window child gets besides the display: no session
// bus, so nothing autolaunches one.
std::vector<std::string> window_environment(const std::string& display_variable,
                                            const std::string& display_value);

// A child whose output lines are collected as they arrive.
class LineChild {
 public:
  // With exactly the environment given ("NAME=value" entries).
  LineChild(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment);
  LineChild(const std::string& program, const std::vector<std::string>& args,
            tests::support::ChildOptions options);
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  // The first line from `from` on (index into lines()) that satisfies the
  // predicate, waiting up to kWaitLimit; its index, or nullopt.
  std::optional<std::size_t> wait_for(const std::function<bool(const std::string&)>& matches,
                                      std::size_t from = 0);
  std::optional<std::size_t> wait_for_line(const std::string& line, std::size_t from = 0);
  const std::vector<std::string>& lines() const { return lines_; }
  // Every line so far, for failure messages.
  std::string transcript() const;
  // Waits for the end of output and of the process; the exit status or -1.
  int wait_exit();

 private:
  bool read_more(std::chrono::steady_clock::time_point until);

  tests::support::Child child_;
  bool output_ended_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
};

// Xvfb on a display number it picks itself (-displayfd), one screen of
// 800 x 600 pixels at the depth.
class Xvfb {
 public:
  explicit Xvfb(int depth = 24);
  bool started() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":<n>"
  const std::string& display() const { return display_; }
  // Ends the server now.
  void stop() { server_.reset(); }

 private:
  std::unique_ptr<LineChild> server_;
  std::string display_;
  std::string error_;
};

// Runs a tool found through PATH against the display (X11 tools: DISPLAY).
tests::support::ChildOutcome run_on_display(const std::string& display, const std::string& tool,
                                            const std::vector<std::string>& args);

// A screenshot in 0x00RRGGBB words.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// Decodes `xwd` output of a 24/32-bit TrueColor screen; nullopt when the
// format is another.
std::optional<Image> decode_xwd(const std::string& bytes);

// Writes the image as a binary PPM (for looking at a failure).
void write_ppm(const Image& image, const std::string& path);

}  // namespace window_toolkit::testing

namespace window_toolkit::testing {

// Sends the window a WM_PROTOCOLS ClientMessage with WM_DELETE_WINDOW, as a
// window manager's close button does (libxcb opened at run time). An error
// text, or empty on success.
std::string send_delete_window(const std::string& display, std::uint32_t window);

}  // namespace window_toolkit::testing
