#pragma once

// A descriptor another thread writes to wake a thread that polls it
// (eventfd, non-blocking).

#include <utility>

#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace support::os {

class WakeFd {
 public:
  // The errno of eventfd on failure.
  static Result<WakeFd, int> create();

  // Readable (POLLIN) after wake() until drain().
  int fd() const { return fd_.get(); }
  // Never blocks: a full counter is already a wake-up.
  void wake() const;
  // Takes the pending wake-ups; never blocks.
  void drain() const;

 private:
  explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace support::os
