/*
 * Drives host and module download tasks against the test update service, which can inject faults
 * per package path, and checks their effects. On success the package sits under its SHA-256 in the
 * download directory and the incoming directory is empty. The recorded responses hold progress,
 * then a single analytics record. DownloadTest builds a host task for a served package, runs it to
 * the end on the fixture's pool and collects every response in recorder_. DownloadFailureTest
 * reruns one scenario per failure cause, and each cause inspects the error it expects.
 */
#include "updater_client/src/install/download.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "support/os/free_space.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/api/error.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/tests/tasks_test_support.hpp"

namespace updater_client::tasks_test {
namespace {

using tests::support::read_file;
using tests::support::sha256_hex;
using tests::update_service::Fault;
using tests::update_service::package_path;

// The fixed seed 7 makes every call with the same size return the same bytes, so hashes and fault
// offsets repeat from run to run; each char keeps the low 8 bits of a 32-bit draw.
std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class DownloadTest : public TaskTest {
 protected:
  // The target host version {1, 2, 3} set here is what the metrics later report as
  // host_version_target; only the hash and the URL vary between tests.
  HostTaskIdentifier host_task(std::string_view name, std::string sha) const {
    return HostTaskIdentifier{{kHost, {1, 2, 3}}, std::nullopt, std::move(sha), package_url(name)};
  }

  // Uses a fresh download_context() each time, so reservations made by one test's context never
  // reach another call.
  support::ChainResult<void> download(HostTaskIdentifier task) {
    return run_to_end(
        download_host_package(pool_, std::move(task), recorder_.responder(), download_context()));
  }

  // A completed package is expected directly in the download directory, named by the hash the task
  // carried rather than by the package's file name.
  std::filesystem::path stored(const std::string& sha) const {
    return download_dir_path(root()) / sha;
  }

  // Progress is whole percents that rise, between a Working 0 and Complete.
  static void expect_whole_rising_percents(const std::vector<Progress>& progress) {
    // Starting below zero lets the opening Working 0 pass the strict rise check; Complete and
    // Failed entries are only checked for being whole.
    double last = -1;
    for (const Progress& p : progress) {
      // floor leaves a value unchanged only when it is already a whole number, so 28.5 would fail
      // here.
      EXPECT_EQ(p.percent, std::floor(p.percent));
      if (p.state == Progress::State::Working) {
        EXPECT_GT(p.percent, last);
        last = p.percent;
      }
    }
  }
};

TEST_F(DownloadTest, StoresThePackageUnderItsHashWithProgressAndMetrics) {
  // 3 << 20 is 3145728, so the body is 3145733 bytes, large enough to produce several Working
  // steps between 0 and Complete.
  const std::string bytes = random_bytes((3 << 20) + 5);
  write_package("full.pkg", bytes);
  const std::string sha = sha256_hex(bytes);

  auto result = download(host_task("full.pkg", sha));
  ASSERT_TRUE(result) << result.error().debug();

  EXPECT_TRUE(read_file(stored(sha)) == bytes);
  // The download first lands in the incoming directory; an empty listing shows the finished file
  // was moved out and not copied.
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());
  // Besides the incoming directory itself, the download directory holds exactly one entry, the
  // package under its hash.
  EXPECT_EQ(listing(download_dir_path(root())), (std::set<std::string>{"incoming/", sha}));

  const auto responses = recorder_.responses();
  EXPECT_TRUE(recorder_.ids_match());
  const auto progress = progress_of(responses);
  ASSERT_GE(progress.size(), 3u);
  // The first report comes before any byte is read; the last carries the whole body size.
  EXPECT_EQ(progress.front(), (Progress{Progress::State::Working, 0.0, 0}));
  EXPECT_EQ(progress.back(), (Progress{Progress::State::Complete, 100.0, bytes.size()}));
  expect_whole_rising_percents(progress);
  for (const auto& response : responses) {
    if (const auto* p = response.get_if<UpdaterResponse::TaskProgress>()) {
      EXPECT_TRUE(p->task.is<TaskKind::HostDownload>());
      EXPECT_EQ(p->task.url(), package_url("full.pkg"));
    }
  }

  // The analytics record follows the final progress report, so it is the last response of the
  // task.
  ASSERT_TRUE(responses.back().is<UpdaterResponse::Analytics>());
  const auto metrics = metrics_of(responses);
  ASSERT_EQ(metrics.size(), 1u);
  const auto* record = std::get_if<DownloadMetrics>(&metrics[0].value);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name_target, "host");
  EXPECT_EQ(record->update_id, "update-1");
  EXPECT_EQ(record->size_bytes, bytes.size());
  EXPECT_TRUE(record->success);
  // arch_from and task_host are not set by host_task, so they come from the fixture's download
  // context and the local test service.
  EXPECT_EQ(record->arch_target, Arch::X64);
  EXPECT_EQ(record->host_version_target, (HostVersionTriple{1, 2, 3}));
  EXPECT_EQ(record->module_version_target, std::nullopt);
  EXPECT_EQ(record->host_version_from, std::nullopt);
  EXPECT_EQ(record->module_version_from, std::nullopt);
  EXPECT_EQ(record->arch_from, Arch::ARM64);
  EXPECT_EQ(record->task_host, "127.0.0.1");
}

// An empty body gives no Working step between 0 and Complete, and it still leaves an empty file
// under the hash of the empty string.
TEST_F(DownloadTest, AnEmptyPackageGoesFromZeroToComplete) {
  write_package("empty.pkg", "");
  ASSERT_TRUE(download(host_task("empty.pkg", sha256_hex(""))));
  EXPECT_EQ(progress_of(recorder_.responses()),
            (std::vector<Progress>{{Progress::State::Working, 0.0, 0},
                                   {Progress::State::Complete, 100.0, 0}}));
  EXPECT_EQ(read_file(stored(sha256_hex(""))), "");
}

TEST_F(DownloadTest, PercentIsFlooredAfterDividingThenMultiplying) {
  // 29 / 100 * 100.0 lies just below 29.
  const std::string bytes = random_bytes(100);
  write_package("gated.pkg", bytes);
  // The gate fault holds the body after 29 bytes until "half" is opened, which forces a progress
  // report at exactly 29 bytes done.
  service_->set_fault(package_path("gated.pkg"), Fault{.gate = "half", .gate_after = 29});
  // The download blocks at the gate on this thread, so only a second thread can open it once the
  // 29-byte report has been recorded.
  std::thread opener([this] {
    recorder_.wait_for([](const UpdaterResponse& response) {
      const auto* p = response.get_if<UpdaterResponse::TaskProgress>();
      return p && p->bytes_done == 29;
    });
    service_->open_gate("half");
  });
  auto result = download(host_task("gated.pkg", sha256_hex(bytes)));
  // Joined before any ASSERT can return, so the thread never outlives the test body.
  opener.join();
  ASSERT_TRUE(result) << result.error().debug();
  const auto progress = progress_of(recorder_.responses());
  EXPECT_NE(
      std::find(progress.begin(), progress.end(), Progress{Progress::State::Working, 28.0, 29}),
      progress.end());
  for (const Progress& p : progress) EXPECT_NE(p.percent, 29.0);
  EXPECT_EQ(progress.back(), (Progress{Progress::State::Complete, 100.0, 100}));
}

TEST_F(DownloadTest, AnExistingFileUnderTheFinalNameIsReplaced) {
  const std::string bytes = random_bytes(4000);
  write_package("full.pkg", bytes);
  const std::string sha = sha256_hex(bytes);
  std::filesystem::create_directories(download_dir_path(root()));
  // A stale file under the final name must be overwritten by the verified download.
  tests::support::write_file(stored(sha), "stale");
  ASSERT_TRUE(download(host_task("full.pkg", sha)));
  EXPECT_TRUE(read_file(stored(sha)) == bytes);
}

// The free space a download may use is what the file system has beyond its
// margin, less what the downloads running beside it announced.
TEST_F(DownloadTest, FreeSpaceKeepsAMarginAndCountsTheDownloadsBesideIt) {
  struct statvfs fs_stats {};
  ASSERT_EQ(::statvfs(root().c_str(), &fs_stats), 0);
  // Free space as seen by an unprivileged user, f_bavail blocks of f_frsize bytes, for the same
  // file system the downloads use.
  const std::uint64_t available = std::uint64_t{fs_stats.f_bavail} * fs_stats.f_frsize;
  const std::uint64_t margin =
      support::os::free_space_margin(std::uint64_t{fs_stats.f_blocks} * fs_stats.f_frsize);
  // A margin above 2 makes margin / 2 at least 1, so the second case announces a length that
  // reaches into the margin by at least one byte.
  ASSERT_GT(margin, 2u);
  const std::string bytes = random_bytes(4000);
  write_package("full.pkg", bytes);
  const std::string sha = sha256_hex(bytes);
  struct Case {
    const char* name;
    std::uint64_t beside;                      // announced by the other downloads
    std::optional<std::uint64_t> announced{};  // instead of the body's length
  };
  // First case: the other downloads already claim all available bytes, so even the 4000-byte body
  // has no room. Second case: with margin 100 the announced length is available - 50, which fits
  // in the raw free space but eats 50 bytes of the margin.
  const Case cases[] = {
      {"others take the free space", available},
      {"into the margin", 0, available - margin / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults persist on the service, so the announced length of one case must not carry into the
    // next.
    service_->clear_faults();
    if (c.announced)
      service_->set_fault(package_path("full.pkg"), {.announce_length = c.announced});
    DownloadContext context = download_context();
    // The reservations stand for downloads running beside this one; a fresh context per case keeps
    // them from piling up.
    context.reservations->add(c.beside);
    auto result = run_to_end(download_host_package(pool_, host_task("full.pkg", sha),
                                                   recorder_.responder(), std::move(context)));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("kind: StorageFull"), std::string::npos)
        << result.error().debug();
    EXPECT_FALSE(std::filesystem::exists(stored(sha)));
  }
}

TEST_F(DownloadTest, ASecondAttemptFollowsAFailedFirstOne) {
  const std::string bytes = random_bytes(300000);
  write_package("full.pkg", bytes);
  const std::string sha = sha256_hex(bytes);
  // The byte flipped at offset 1000 spoils the hash of the first attempt only, since times = 1, so
  // the retry receives the true body.
  service_->set_fault(package_path("full.pkg"), Fault{.flip_byte_at = 1000, .times = 1});

  auto result = download(host_task("full.pkg", sha));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(service_->requests_for(package_path("full.pkg")).size(), 2u);
  EXPECT_TRUE(read_file(stored(sha)) == bytes);
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());

  const auto responses = recorder_.responses();
  const auto progress = progress_of(responses);
  // The first attempt ran to 100 percent; the second starts again from 0.
  std::size_t restarts = 0;
  // Starting at 1 skips the first attempt's opening Working 0, so only a restart is counted.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    if (progress[i] == Progress{Progress::State::Working, 0.0, 0}) ++restarts;
  }
  EXPECT_EQ(restarts, 1u);
  // A single Complete shows the first attempt's end at 100 percent was reported as Working, and
  // only the verified attempt completed.
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                          [](const Progress& p) { return p.state == Progress::State::Complete; }),
            1);
  const auto metrics = metrics_of(responses);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_TRUE(std::get<DownloadMetrics>(metrics[0].value).success);
  EXPECT_EQ(std::get<DownloadMetrics>(metrics[0].value).size_bytes, bytes.size());
}

// wrong_hash makes the task expect the hash of "other", so a correctly served body fails
// verification; check receives both hashes to build the expected message.
struct FailureCase {
  const char* name;
  Fault fault;
  bool wrong_hash;
  // Checks the cause inside Other.
  std::function<void(const support::ErrorChain&, const std::string& expected_sha,
                     const std::string& actual_sha)>
      check;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class DownloadFailureTest : public DownloadTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, BothAttemptsFailAndTheTaskReportsFailed) {
  const FailureCase& c = GetParam();
  const std::string bytes = random_bytes(50000);
  write_package("full.pkg", bytes);
  const std::string actual = sha256_hex(bytes);
  // Without wrong_hash the expected and actual hashes agree, so the fault alone has to cause the
  // failure.
  const std::string expected = c.wrong_hash ? sha256_hex("other") : actual;
  service_->set_fault(package_path("full.pkg"), c.fault);
  // A stored copy under the final name stays as it was.
  std::filesystem::create_directories(download_dir_path(root()));
  tests::support::write_file(stored(expected), "before");

  auto result = download(host_task("full.pkg", expected));
  ASSERT_FALSE(result);
  // Two requests show one retry after the first failure, and no more.
  EXPECT_EQ(service_->requests_for(package_path("full.pkg")).size(), 2u);
  EXPECT_EQ(read_file(stored(expected)), "before");
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());

  const auto responses = recorder_.responses();
  EXPECT_TRUE(recorder_.ids_match());
  // A failed task reports 0 percent and 0 bytes, not the point it reached.
  ASSERT_EQ(progress_of(responses).back(), (Progress{Progress::State::Failed, 0.0, 0}));
  const UpdaterError* reported = failed_error(responses);
  ASSERT_NE(reported, nullptr);
  const auto* failed = reported->get_if<UpdaterError::TaskFailed>();
  ASSERT_NE(failed, nullptr) << reported->debug();
  EXPECT_TRUE(failed->task.is<TaskKind::HostDownload>());
  // The cause is wrapped twice: TaskFailed names the task and Other carries the underlying error
  // chain.
  const auto* other = failed->error->get_if<UpdaterError::Other>();
  ASSERT_NE(other, nullptr) << failed->error->debug();
  c.check(other->error, expected, actual);

  // The returned failure carries the same inner error.
  const auto* returned = result.error().get<UpdaterError>();
  ASSERT_NE(returned, nullptr) << result.error().debug();
  ASSERT_TRUE(returned->is<UpdaterError::TaskFailed>());
  EXPECT_EQ(returned->get_if<UpdaterError::TaskFailed>()->error, failed->error);

  const auto metrics = metrics_of(responses);
  ASSERT_EQ(metrics.size(), 1u);
  const auto& record = std::get<DownloadMetrics>(metrics[0].value);
  EXPECT_FALSE(record.success);
  // A failed download reports no size, even when bytes arrived before it stopped.
  EXPECT_EQ(record.size_bytes, 0u);
}

// EXPECT_NE records the failure without returning, so each caller still ASSERTs on the pointer
// before dereferencing it.
const api::ApiError* api_error(const support::ErrorChain& chain) {
  const auto* error = chain.get<api::ApiError>();
  EXPECT_NE(error, nullptr) << chain.debug();
  return error;
}

// The name generator turns each case's name into its test name, such as
// Causes/DownloadFailureTest.NotFound/0.
INSTANTIATE_TEST_SUITE_P(
    Causes, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"NotFound", Fault{.status = 404}, false,
                    [](const support::ErrorChain& chain, const std::string&, const std::string&) {
                      const auto* error = api_error(chain);
                      ASSERT_NE(error, nullptr);
                      ASSERT_NE(error->http(), nullptr) << error->debug();
                      EXPECT_EQ(error->http()->status, 404);
                    }},
        FailureCase{"WrongHash", Fault{}, true,
                    [](const support::ErrorChain& chain, const std::string& expected,
                       const std::string& actual) {
                      EXPECT_EQ(chain.display(),
                                "SHA256 mismatch for downloaded package: expected " + expected +
                                    ", got " + actual);
                    }},
        FailureCase{"ShortBody", Fault{.truncate_after = 20000}, false,
                    [](const support::ErrorChain& chain, const std::string&, const std::string&) {
                      // The client notices the early end itself.
                      const auto* error = api_error(chain);
                      ASSERT_NE(error, nullptr);
                      EXPECT_NE(error->http(), nullptr) << error->debug();
                    }},
        // Refused before a byte is written: no server can send an exabyte
        // into the test's file system.
        FailureCase{"LengthOverTheFreeSpace", Fault{.announce_length = 1'000'000'000'000'000'000},
                    false,
                    [](const support::ErrorChain& chain, const std::string&, const std::string&) {
                      // Shown with its kind, as an operating system's error
                      // is shown with its code.
                      const std::string shown = chain.display();
                      // The text up to "but only " is fixed; the free byte count that follows
                      // depends on the machine, so only the later phrase is searched.
                      EXPECT_TRUE(
                          shown.starts_with("Custom { kind: StorageFull, error: \"the "
                                            "package announces 1000000000000000000 "
                                            "bytes, the downloads running beside it 0 "
                                            "bytes, but only "))
                          << shown;
                      EXPECT_NE(shown.find(" bytes are free for downloads and "), std::string::npos)
                          << shown;
                    }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, AnInvalidPackageHashIsRefusedWithoutARequest) {
  write_package("full.pkg", "x");
  // A hash containing path separators would name a path outside the download directory, so it is
  // refused before any request or directory is made.
  auto result = download(host_task("full.pkg", "../../escape"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(service_->requests_for(package_path("full.pkg")).empty());
  EXPECT_FALSE(std::filesystem::exists(download_dir_path(root())));
  const auto responses = recorder_.responses();
  const UpdaterError* reported = failed_error(responses);
  ASSERT_NE(reported, nullptr);
  const auto& inner = *reported->get_if<UpdaterError::TaskFailed>()->error;
  ASSERT_TRUE(inner.is<UpdaterError::Other>());
  const auto* io = inner.get_if<UpdaterError::Other>()->error.get<support::IoError>();
  ASSERT_NE(io, nullptr);
  // The refusal is an I/O error of kind InvalidInput, wrapped in Other like any other cause.
  EXPECT_EQ(io->kind(), support::IoErrorKind::InvalidInput);
}

TEST_F(DownloadTest, AModuleDownloadNamesTheModuleAndItsBase) {
  const std::string bytes = random_bytes(1000);
  write_package("mod.pkg", bytes);
  // Target is module "spell" version 5 on host 1.2.3; the pair gives the installed base, host
  // 1.2.2 with module version 4, and it appears in the metrics as the from-versions.
  ModuleTaskIdentifier task{{{{kHost, {1, 2, 3}}, "spell"}, 5},
                            ModuleHostVersionPair{{1, 2, 2}, 4},
                            sha256_hex(bytes),
                            package_url("mod.pkg")};
  // download_package takes a general TaskKind and picks the download by its kind, here a module
  // download.
  auto result = run_to_end(download_package(pool_, TaskKind{TaskKind::ModuleDownload{task}},
                                            recorder_.responder(), download_context()));
  ASSERT_TRUE(result) << result.error().debug();
  const auto responses = recorder_.responses();
  // The very first response is already tagged as a module download.
  EXPECT_TRUE(responses.front()
                  .get_if<UpdaterResponse::TaskProgress>()
                  ->task.is<TaskKind::ModuleDownload>());
  const auto metrics = metrics_of(responses);
  ASSERT_EQ(metrics.size(), 1u);
  const auto& record = std::get<DownloadMetrics>(metrics[0].value);
  EXPECT_EQ(record.name_target, "spell");
  EXPECT_EQ(record.module_version_target, 5u);
  EXPECT_EQ(record.host_version_target, (HostVersionTriple{1, 2, 3}));
  EXPECT_EQ(record.host_version_from, (HostVersionTriple{1, 2, 2}));
  EXPECT_EQ(record.module_version_from, 4u);
}

}  // namespace
}  // namespace updater_client::tasks_test
