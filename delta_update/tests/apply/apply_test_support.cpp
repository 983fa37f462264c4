/*
 * Implements the helpers the apply tests share: a reporter that hands each response to a Recorder,
 * a reader that turns recorded responses back into percentages while checking every field, and
 * small writers for indexed packages and files.
 */
#include "delta_update/tests/apply/apply_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update::apply_test {

using updater_client::TaskKind;
using updater_client::TaskState;
using updater_client::UpdaterResponse;

// The callback holds its own shared_ptr to the Recorder, so the Recorder lives as long as the
// reporter; each response carries kRequestId and a HostInstall task for kTaskUrl.
TaskProgressReporter recording_reporter(const std::shared_ptr<Recorder>& recorder,
                                        std::uint32_t last_percent) {
  updater_client::HostTaskIdentifier id;
  id.url = std::string(kTaskUrl);
  return TaskProgressReporter{
      TaskKind{TaskKind::HostInstall{std::move(id)}},
      [recorder](updater_client::request_id request, UpdaterResponse response) {
        recorder->record(request, std::move(response));
      },
      kRequestId,
      last_percent,
  };
}

std::vector<double> recorded_percents(const Recorder& recorder) {
  std::vector<double> out;
  for (const auto& [id, response] : recorder.responses()) {
    EXPECT_EQ(id, kRequestId);
    const auto* progress = response.get_if<UpdaterResponse::TaskProgress>();
    // A response of another kind fails the test but is skipped, so the returned list holds only
    // real percentages.
    if (progress == nullptr) {
      ADD_FAILURE() << "not a TaskProgress response";
      continue;
    }
    EXPECT_TRUE(progress->task.is<TaskKind::HostInstall>());
    EXPECT_EQ(progress->task.url(), kTaskUrl);
    EXPECT_TRUE(progress->state.is<TaskState::Working>());
    EXPECT_EQ(progress->bytes_done, 0u);
    out.push_back(progress->percent);
  }
  return out;
}

std::string indexed_package(std::string_view tar, std::uint8_t window_bits,
                            std::size_t piece_size) {
  std::vector<std::string> pieces;
  // Only the last piece can be shorter: 10000 bytes in 4096-byte pieces give 4096, 4096 and 1808;
  // an empty tar gives no pieces at all.
  for (std::size_t at = 0; at < tar.size(); at += piece_size) {
    pieces.emplace_back(tar.substr(at, piece_size));
  }
  return indexed_test::make_container(pieces, window_bits, 5).bytes();
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  tests::support::write_file(path, bytes);
}

std::filesystem::path write_package(const std::filesystem::path& dir, std::string_view bytes,
                                    std::string_view name) {
  const auto path = dir / name;
  tests::support::write_file(path, bytes);
  return path;
}

}  // namespace delta_update::apply_test
