#pragma once

// Shared by the package application tests: a reporter whose responses are
// recorded, and indexed packages made from a tar archive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delta_update/src/apply/apply_progress.hpp"
#include "updater_client/src/responses.hpp"

namespace delta_update::apply_test {

inline constexpr updater_client::request_id kRequestId = 42;
inline constexpr std::string_view kTaskUrl = "https://example.test/host.pkg";

// Every response sent through the callback, in order.
class Recorder {
 public:
  void record(updater_client::request_id id, updater_client::UpdaterResponse response) {
    std::lock_guard lock(mutex_);
    responses_.emplace_back(id, std::move(response));
  }
  std::vector<std::pair<updater_client::request_id, updater_client::UpdaterResponse>> responses()
      const {
    std::lock_guard lock(mutex_);
    return responses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<updater_client::request_id, updater_client::UpdaterResponse>> responses_;
};

// A HostInstall reporter for kTaskUrl with kRequestId.
TaskProgressReporter recording_reporter(const std::shared_ptr<Recorder>& recorder,
                                        std::uint32_t last_percent = 0);

// The percentages of the recorded responses. Each must be a Working
// TaskProgress of the reporter's task with 0 bytes and kRequestId; a
// response that is not fails the calling test.
std::vector<double> recorded_percents(const Recorder& recorder);

// The tar archive cut into pieces of `piece_size` bytes, each a chunk of an
// indexed container with window `window_bits`.
std::string indexed_package(std::string_view tar, std::uint8_t window_bits = 22,
                            std::size_t piece_size = 256 * 1024);

// Writes a file, creating its missing parent directories.
void put_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a new file in `dir` and returns its path.
std::filesystem::path write_package(const std::filesystem::path& dir, std::string_view bytes,
                                    std::string_view name = "package.br");

}  // namespace delta_update::apply_test
