/*
 * Gives the window tests their child processes and screen checks: a child environment with the
 * display set, LineChild (which reads a child's standard output into lines with poll), an Xvfb
 * launcher that takes its display number from its own first output line, an xwd screenshot decoder
 * with a PPM writer, and a WM_DELETE_WINDOW sender using libxcb loaded through dlopen. LineChild's
 * wait_for() and wait_exit() both pull output only through read_more(), which owns pending_,
 * lines_ and output_ended_. Xvfb builds on LineChild, and the decoder's Image is what the tests
 * compare pixel by pixel.
 */
#include "window_toolkit/tests/window_test_support.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace window_toolkit::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads four bytes most significant first: the bytes 00 00 03 20 give 800. The caller must make
// sure offset + 4 does not exceed bytes.size().
std::uint32_t big_endian_word(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

}  // namespace

// The display variable and the bus setting are added on top of whatever child_environment() builds
// by default.
std::vector<std::string> window_environment(const std::string& display_variable,
                                            const std::string& display_value) {
  tests::support::ChildOptions options;
  options.extra_env = {{display_variable, display_value},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  return tests::support::child_environment(options);
}

namespace {

// Clears the whole inherited environment ("*") and then sets each entry. The split is at the first
// '=', so "A=b=c" sets A to "b=c". An entry without '=' sets its name to an empty value, and a
// later duplicate name overwrites an earlier one.
tests::support::ChildOptions exactly(const std::vector<std::string>& environment) {
  tests::support::ChildOptions options;
  options.cleared_env = {"*"};
  for (const std::string& entry : environment) {
    const auto equals = entry.find('=');
    options.extra_env[entry.substr(0, equals)] =
        equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  return options;
}

}  // namespace

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment)
    : LineChild(program, args, exactly(environment)) {}

// The lambda runs immediately to adjust the by-value options inside the initializer list. Standard
// output must be a pipe for read_more() to poll; standard error is left uncaptured.
LineChild::LineChild(const std::string& program, const std::vector<std::string>& args,
                     tests::support::ChildOptions options)
    : child_(program, args, [&options] {
        options.stdout_target = tests::support::StdoutTarget::Pipe;
        options.capture_stderr = false;
        return std::move(options);
      }()) {}

// "-displayfd 1" makes Xvfb write the display number it chose to its own fd 1, which is the pipe.
// A first line "99" therefore gives ":99". On either failure, server_ is reset, which ends the
// server, and display_ stays empty, so started() is false.
Xvfb::Xvfb(int depth) {
  // The display number comes on standard output.
  tests::support::ChildOptions options;
  options.search_path = true;
  options.extra_env = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  server_ = std::make_unique<LineChild>(
      "Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                               "800x600x" + std::to_string(depth), "-nolisten", "tcp", "-noreset"},
      std::move(options));
  if (!server_->started()) {
    error_ = "could not start Xvfb";
    server_.reset();
    return;
  }
  // The first line of any content is the display number.
  const auto line = server_->wait_for([](const std::string&) { return true; });
  if (!line) {
    error_ = "Xvfb did not report its display";
    server_.reset();
    return;
  }
  display_ = ":" + server_->lines()[*line];
}

// Returns true after consuming data, or after an EINTR, so the caller retries. Returns false at
// end of output, on timeout, or when there is no pipe. Complete lines go to lines_ and a partial
// line waits in pending_: a chunk "a\nb" adds "a" and leaves "b". At end of output, a last
// unterminated line is still added.
bool LineChild::read_more(Clock::time_point until) {
  const int out_fd = child_.stdout_fd();
  if (output_ended_ || out_fd < 0) return false;
  // The remaining time is truncated to milliseconds, so less than 1 ms left counts as timed out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{out_fd, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char chunk[4096];
  const ssize_t got = ::read(out_fd, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR;
  if (got == 0) {
    output_ended_ = true;
    if (!pending_.empty()) lines_.push_back(std::exchange(pending_, {}));
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(got));
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  return true;
}

// i keeps its place between reads, so each line is tested once. The deadline is kWaitLimit from
// the call, not from the last line received.
std::optional<std::size_t> LineChild::wait_for(
    const std::function<bool(const std::string&)>& matches, std::size_t from) {
  const auto until = Clock::now() + kWaitLimit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (matches(lines_[i])) return i;
    }
    // The second scan is needed because the read that reports end of output may itself have added
    // the final unterminated line.
    if (!read_more(until) && (output_ended_ || Clock::now() >= until)) {
      for (; i < lines_.size(); ++i) {
        if (matches(lines_[i])) return i;
      }
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> LineChild::wait_for_line(const std::string& line, std::size_t from) {
  return wait_for([&line](const std::string& candidate) { return candidate == line; }, from);
}

std::string LineChild::transcript() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

// Drains output until end of file or kWaitLimit. Returns -1 if the output has not ended or the
// child never started. Also returns -1 if the child did not exit normally, for example when a
// signal ended it.
int LineChild::wait_exit() {
  const auto until = Clock::now() + kWaitLimit;
  while (!output_ended_ && child_.stdout_fd() >= 0 && Clock::now() < until) read_more(until);
  if (!output_ended_ || !child_.started()) return -1;
  // The output is closed; the process ends right after.
  const tests::support::ChildOutcome outcome = child_.finish();
  return outcome.exited ? outcome.status : -1;
}

// Only DISPLAY and the bus setting are added; the rest of the environment follows ChildOptions'
// defaults.
tests::support::ChildOutcome run_on_display(const std::string& display, const std::string& tool,
                                            const std::vector<std::string>& args) {
  tests::support::ChildOptions options;
  options.search_path = true;
  options.extra_env = {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  return tests::support::run_child(tool, args, options);
}

std::optional<Image> decode_xwd(const std::string& bytes) {
  // The header is 25 big-endian words (then the window name).
  if (bytes.size() < 100) return std::nullopt;
  const std::uint32_t header_size = big_endian_word(bytes, 0);
  const std::uint32_t pixmap_format = big_endian_word(bytes, 8);
  const std::uint32_t width = big_endian_word(bytes, 16);
  const std::uint32_t height = big_endian_word(bytes, 20);
  const std::uint32_t byte_order = big_endian_word(bytes, 28);
  const std::uint32_t bits_per_pixel = big_endian_word(bytes, 44);
  const std::uint32_t bytes_per_line = big_endian_word(bytes, 48);
  const std::uint32_t visual_class = big_endian_word(bytes, 52);
  const std::uint32_t colour_count = big_endian_word(bytes, 76);
  constexpr std::uint32_t z_pixmap = 2;
  constexpr std::uint32_t true_colour = 4;
  // Only ZPixmap data with 32 bits per pixel on a TrueColor visual is accepted.
  if (pixmap_format != z_pixmap || bits_per_pixel != 32 || visual_class != true_colour) {
    return std::nullopt;
  }
  const std::size_t data = std::size_t{header_size} + std::size_t{colour_count} * 12;
  // Rejects output too short to hold the header, the colour table and height rows of
  // bytes_per_line bytes each.
  if (bytes.size() < data + std::size_t{bytes_per_line} * height) return std::nullopt;
  Image image{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = data + std::size_t{y} * bytes_per_line + std::size_t{x} * 4;
      std::uint32_t value = big_endian_word(bytes, at);
      // Byte order 0 stores the low byte first, so the big-endian read is reversed: the bytes cc
      // 66 33 00 read as 0xcc663300 and become 0x003366cc.
      if (byte_order == 0) value = __builtin_bswap32(value);  // LSBFirst
      // Clearing the top byte lets pixels compare equal to 0x00RRGGBB constants whatever the
      // padding byte holds.
      image.pixels[std::size_t{y} * width + x] = value & 0xffffff;
    }
  }
  return image;
}

// Failure to open or write the file is not reported.
void write_ppm(const Image& image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  for (std::uint32_t pixel : image.pixels) {
    // Each cast keeps only the low byte of the shifted word, giving red from bits 16 to 23, green
    // from bits 8 to 15 and blue from bits 0 to 7.
    const char rgb[3] = {static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8),
                         static_cast<char>(pixel)};
    out.write(rgb, 3);
  }
}

}  // namespace window_toolkit::testing

#include <dlfcn.h>
#include <xcb/xcb.h>

namespace window_toolkit::testing {

// Resolves the seven xcb functions it uses through dlsym. If the library or any function is
// missing, it returns dlerror() or a fixed text before connecting.
std::string send_delete_window(const std::string& display, std::uint32_t window) {
  void* library = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return dlerror();
  auto connect = reinterpret_cast<decltype(&xcb_connect)>(dlsym(library, "xcb_connect"));
  auto has_error = reinterpret_cast<decltype(&xcb_connection_has_error)>(
      dlsym(library, "xcb_connection_has_error"));
  auto intern = reinterpret_cast<decltype(&xcb_intern_atom)>(dlsym(library, "xcb_intern_atom"));
  auto intern_reply =
      reinterpret_cast<decltype(&xcb_intern_atom_reply)>(dlsym(library, "xcb_intern_atom_reply"));
  auto send = reinterpret_cast<decltype(&xcb_send_event)>(dlsym(library, "xcb_send_event"));
  auto flush = reinterpret_cast<decltype(&xcb_flush)>(dlsym(library, "xcb_flush"));
  auto disconnect = reinterpret_cast<decltype(&xcb_disconnect)>(dlsym(library, "xcb_disconnect"));
  if (!connect || !has_error || !intern || !intern_reply || !send || !flush || !disconnect) {
    dlclose(library);
    return "libxcb lacks a function";
  }
  xcb_connection_t* c = connect(display.c_str(), nullptr);
  std::string error;
  if (has_error(c) != 0) {
    error = "could not connect to " + display;
  } else {
    // only_if_exists is 0, so the server creates the atom if it is missing. The reply is released
    // with free(), as xcb requires, and a missing reply gives atom 0.
    auto atom = [&](const char* name) {
      auto* reply = intern_reply(
          c, intern(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t value = reply != nullptr ? reply->atom : 0;
      std::free(reply);
      return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With propagate 0 and an empty event mask, the X server delivers the event to the client that
    // created the destination window, which is the program under test.
    send(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    flush(c);
    // A round trip: the server has handled the message before we hang up.
    if (atom("WM_PROTOCOLS") == 0) error = "no reply from " + display;
  }
  // Runs on the error path too: xcb_connect returns a connection object even when it fails, and
  // that object must be disconnected.
  disconnect(c);
  dlclose(library);
  return error;
}

}  // namespace window_toolkit::testing
