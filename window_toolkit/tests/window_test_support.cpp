#include "window_toolkit/tests/window_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace window_toolkit::testing {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment, posix_spawn_file_actions_t* actions,
            bool search_path) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      search_path
          ? ::posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data())
          : ::posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data());
  return spawned == 0 ? pid : -1;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::uint32_t big_endian_word(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

}  // namespace

std::vector<std::string> window_environment(const std::string& display_variable,
                                            const std::string& display_value) {
  tests::support::ChildOptions options;
  options.extra_env = {{display_variable, display_value},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  return tests::support::child_environment(options);
}

Xvfb::Xvfb(int depth) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  pid_ = spawn("Xvfb",
               {"-displayfd", "3", "-screen", "0", "800x600x" + std::to_string(depth), "-nolisten",
                "tcp", "-noreset"},
               window_environment("XVFB_UNUSED", "1"), &actions, true);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (pid_ <= 0) {
    error_ = "could not start Xvfb";
    ::close(fds[0]);
    return;
  }
  std::string number;
  const auto until = Clock::now() + kWaitLimit;
  while (number.find('\n') == std::string::npos && Clock::now() < until) {
    pollfd fd{fds[0], POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char chunk[32];
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    number.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not report its display";
    kill_and_reap(pid_);
    pid_ = -1;
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  kill_and_reap(pid_);
  pid_ = -1;
}

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_ = spawn(program, args, environment, &actions, false);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (pid_ <= 0) {
    ::close(fds[0]);
    return;
  }
  out_fd_ = fds[0];
}

LineChild::~LineChild() {
  kill_and_reap(pid_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool LineChild::read_more(Clock::time_point until) {
  if (out_fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{out_fd_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char chunk[4096];
  const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR;
  if (got == 0) {
    ::close(out_fd_);
    out_fd_ = -1;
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

std::optional<std::size_t> LineChild::wait_for(
    const std::function<bool(const std::string&)>& matches, std::size_t from) {
  const auto until = Clock::now() + kWaitLimit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (matches(lines_[i])) return i;
    }
    if (!read_more(until) && (out_fd_ < 0 || Clock::now() >= until)) {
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

int LineChild::wait_exit() {
  const auto until = Clock::now() + kWaitLimit;
  while (out_fd_ >= 0 && Clock::now() < until) read_more(until);
  if (pid_ <= 0) return -1;
  // The output is closed; the process ends right after.
  int status = 0;
  while (Clock::now() < until) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::poll(nullptr, 0, 20);
  }
  return -1;
}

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
  if (pixmap_format != z_pixmap || bits_per_pixel != 32 || visual_class != true_colour) {
    return std::nullopt;
  }
  const std::size_t data = std::size_t{header_size} + std::size_t{colour_count} * 12;
  if (bytes.size() < data + std::size_t{bytes_per_line} * height) return std::nullopt;
  Image image{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = data + std::size_t{y} * bytes_per_line + std::size_t{x} * 4;
      std::uint32_t value = big_endian_word(bytes, at);
      if (byte_order == 0) value = __builtin_bswap32(value);  // LSBFirst
      image.pixels[std::size_t{y} * width + x] = value & 0xffffff;
    }
  }
  return image;
}

void write_ppm(const Image& image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  for (std::uint32_t pixel : image.pixels) {
    const char rgb[3] = {static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8),
                         static_cast<char>(pixel)};
    out.write(rgb, 3);
  }
}

}  // namespace window_toolkit::testing

#include <dlfcn.h>
#include <xcb/xcb.h>

namespace window_toolkit::testing {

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
    send(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    flush(c);
    // A round trip: the server has handled the message before we hang up.
    if (atom("WM_PROTOCOLS") == 0) error = "no reply from " + display;
  }
  disconnect(c);
  dlclose(library);
  return error;
}

}  // namespace window_toolkit::testing
