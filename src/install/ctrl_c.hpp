#pragma once

// Ctrl-C while an installation runs: the signal handler itself writes
// "Installation canceled" to standard error and ends the process with status
// 130. It only calls write(2) and _exit(2), which are safe in a handler, so
// it works whatever thread the signal lands on and whatever that thread holds.

#include <signal.h>

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace updater_bootstrap {

inline constexpr std::string_view kCanceledLine = "Installation canceled\n";
inline constexpr int kCanceledStatus = 130;

// Installed for the life of the object; the previous disposition of SIGINT
// comes back when it goes.
class CtrlCListener {
 public:
  // The error is the system's text for why the handler could not be set.
  static support::Result<CtrlCListener, std::string> install();

  CtrlCListener(CtrlCListener&& other) noexcept;
  CtrlCListener& operator=(CtrlCListener&&) = delete;
  CtrlCListener(const CtrlCListener&) = delete;
  ~CtrlCListener();

 private:
  explicit CtrlCListener(const struct sigaction& previous) : previous_(previous) {}

  struct sigaction previous_ {};
  bool active_ = true;
};

}  // namespace updater_bootstrap
