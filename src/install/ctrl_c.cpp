#include "src/install/ctrl_c.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace updater_bootstrap {

namespace {

extern "C" void on_ctrl_c(int) {
  // One write: a short line to a pipe or terminal is not split. Nothing
  // else is done; the process ends here.
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, kCanceledLine.data(), kCanceledLine.size());
  ::_exit(kCanceledStatus);
}

}  // namespace

support::Result<CtrlCListener, std::string> CtrlCListener::install() {
  struct sigaction action {};
  action.sa_handler = on_ctrl_c;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  if (::sigaction(SIGINT, &action, &previous) != 0) return support::fail(std::strerror(errno));
  return CtrlCListener(previous);
}

CtrlCListener::CtrlCListener(CtrlCListener&& other) noexcept
    : previous_(other.previous_), active_(std::exchange(other.active_, false)) {}

CtrlCListener::~CtrlCListener() {
  if (active_) ::sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace updater_bootstrap
