#pragma once

// A FIFO planted where a test expects a file to be refused unread. Should the
// code under test open it and wait for a writer, a watchdog opens it for
// writing after a generous grace period and closes it at once (again and
// again, for as long as the test runs), so each wait ends in an empty read and
// the test fails on its result instead of hanging.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tests::support {

class PlantedFifo {
 public:
  explicit PlantedFifo(std::filesystem::path path);
  ~PlantedFifo();
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether the watchdog had to release a reader.
  bool released_a_reader() const;

 private:
  void watch();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool released_ = false;
  std::thread watchdog_;
};

}  // namespace tests::support
