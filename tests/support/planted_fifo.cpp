#include "tests/support/planted_fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tests::support {

namespace {

// Far beyond what refusing a file takes on a loaded machine.
constexpr std::chrono::seconds kGrace{60};
constexpr std::chrono::milliseconds kRetry{100};

}  // namespace

PlantedFifo::PlantedFifo(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) {
    std::perror("mkfifo");
    std::abort();
  }
  watchdog_ = std::thread([this] { watch(); });
}

PlantedFifo::~PlantedFifo() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  watchdog_.join();
}

bool PlantedFifo::released_a_reader() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void PlantedFifo::watch() {
  std::unique_lock lock(mutex_);
  if (done_.wait_for(lock, kGrace, [this] { return finished_; })) return;
  released_ = true;
  // The code under test may open the FIFO again after each release.
  do {
    // Without a reader this fails at once (ENXIO), which is fine.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  } while (!done_.wait_for(lock, kRetry, [this] { return finished_; }));
}

}  // namespace tests::support
