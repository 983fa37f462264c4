// The client's limits on stalled requests: a server that connects too
// slowly, one that accepts and says nothing, a body that stops or trickles.
// Each ends with Timeout; a slow body that keeps moving does not.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/package_builder.hpp"
#include "tests/support/silent_listener.hpp"
#include "updater_client/src/api/manifest_request.hpp"
#include "updater_client/src/api/package_request.hpp"
#include "updater_client/tests/api_test_support.hpp"

namespace updater_client::api {
namespace {

using std::chrono::seconds;
using tests::support::incompressible_bytes;
using tests::support::SilentListener;
using tests::update_service::Fault;
using tests::update_service::package_path;

const HostIdentifier kHost{HostName::APP, ReleaseChannel::MARDELLE, Platform::LINUX, Arch::X64};

// A stall ends after three seconds; a body that stalls after a fast start
// some seconds later, once libcurl's five-second speed window has let go of
// the start.
TransferLimits quick_limits() { return TransferLimits{}.scaled(1.0 / 20); }

// The options of this process's TCP sockets whose peer is 127.0.0.1:port.
struct KeepAlive {
  int enabled = 0;
  int idle = 0;
  int interval = 0;
};

std::vector<KeepAlive> sockets_to(int port) {
  std::vector<KeepAlive> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    KeepAlive options;
    socklen_t size = sizeof(int);
    ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_KEEPALIVE, &options.enabled, &size);
    ::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_KEEPIDLE, &options.idle, &size);
    ::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_KEEPINTVL, &options.interval, &size);
    found.push_back(options);
  }
  ::closedir(dir);
  return found;
}

class TransferLimitsTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto client = Client::create({.limits = quick_limits()});
    ASSERT_TRUE(client) << client.error().debug();
    client_ = std::move(*client);
  }

  std::string package_url(std::string_view name) const { return service_->url(package_path(name)); }

  // Downloads the whole package; the first failure.
  support::Result<std::string, ApiError> download(const std::string& url) {
    auto package = get_package(*client_, url);
    if (!package) return support::fail(std::move(package.error()));
    std::string out;
    while (true) {
      auto chunk = package->body.next_chunk();
      if (!chunk) return support::fail(std::move(chunk.error()));
      if (chunk->empty()) return out;
      out.append(chunk->data(), chunk->size());
    }
  }

  support::Result<Manifest, ApiError> fetch(const std::string& base_url,
                                            std::optional<std::uint64_t> timeout_ms) {
    return fetch_latest_manifest(*client_, test::parse_or_die(base_url), kHost, std::nullopt,
                                 std::nullopt, std::nullopt, timeout_ms);
  }
};

TEST(TransferLimits, DefaultsAndTheirScaling) {
  const TransferLimits standard;
  EXPECT_EQ(standard.connect_timeout, seconds(30));
  EXPECT_EQ(standard.low_speed_bytes, 1024);
  EXPECT_EQ(standard.low_speed_time, seconds(60));
  EXPECT_EQ(standard.keepalive_idle, seconds(60));
  EXPECT_EQ(standard.keepalive_interval, seconds(60));
  EXPECT_EQ(standard.manifest_deadline, std::chrono::minutes(5));

  const TransferLimits half = standard.scaled(0.5);
  EXPECT_EQ(half.connect_timeout, seconds(15));
  EXPECT_EQ(half.low_speed_time, seconds(30));
  EXPECT_EQ(half.keepalive_interval, seconds(30));
  EXPECT_EQ(half.low_speed_bytes, 1024);
  EXPECT_EQ(half.manifest_deadline, seconds(150));

  // Never below a second.
  const TransferLimits tiny = standard.scaled(1e-9);
  EXPECT_EQ(tiny.connect_timeout, seconds(1));
  EXPECT_EQ(tiny.low_speed_time, seconds(1));
  EXPECT_EQ(tiny.keepalive_idle, seconds(1));

  // Factors that would lengthen or make no sense change nothing.
  for (double factor : {0.0, -1.0, 1.5, std::nan("")}) {
    EXPECT_EQ(standard.scaled(factor).connect_timeout, seconds(30)) << factor;
    EXPECT_EQ(standard.scaled(factor).low_speed_time, seconds(60)) << factor;
  }
}

TEST(TransferLimits, TheEnvironmentScalesTheDefaults) {
  const struct {
    const char* value;
    std::chrono::seconds low_speed_time;
  } cases[] = {{"0.25", seconds(15)}, {"", seconds(60)}, {"0.5x", seconds(60)}, {"4", seconds(60)}};
  for (const auto& c : cases) {
    ::setenv(kTransferTimeScaleVariable, c.value, 1);
    EXPECT_EQ(transfer_limits_from_environment().low_speed_time, c.low_speed_time) << c.value;
  }
  ::unsetenv(kTransferTimeScaleVariable);
  EXPECT_EQ(transfer_limits_from_environment().low_speed_time, seconds(60));
}

TEST_F(TransferLimitsTest, AManifestServerThatAcceptsAndSaysNothingTimesOut) {
  SilentListener silent;
  // Without a deadline, and with one far beyond the limits.
  for (std::optional<std::uint64_t> deadline : {std::optional<std::uint64_t>(), {600'000}}) {
    auto manifest = fetch(silent.base_url(), deadline);
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().is<ApiError::Timeout>()) << manifest.error().debug();
  }
}

TEST_F(TransferLimitsTest, AConnectionThatNeverCompletesTimesOut) {
  SilentListener full(SilentListener::Queue::Full);
  auto package = get_package(*client_, full.base_url() + "packages/full.pkg");
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().is<ApiError::Timeout>()) << package.error().debug();
}

TEST_F(TransferLimitsTest, ABodyThatStopsHalfWayAndStaysOpenTimesOut) {
  write_package("full.pkg", incompressible_bytes(16384));
  service_->set_fault(package_path("full.pkg"), Fault{.gate = "never", .gate_after = 8192});
  auto body = download(package_url("full.pkg"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is<ApiError::Timeout>()) << body.error().debug();
}

TEST_F(TransferLimitsTest, ABodyTricklingBelowTheLimitTimesOut) {
  // 64 bytes every half second: 128 bytes a second.
  write_package("full.pkg", incompressible_bytes(65536));
  service_->set_fault(
      package_path("full.pkg"),
      Fault{.slow_body = true, .slow_chunk = 64, .slow_pause = std::chrono::milliseconds(500)});
  auto body = download(package_url("full.pkg"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is<ApiError::Timeout>()) << body.error().debug();
}

TEST_F(TransferLimitsTest, ASlowBodyThatKeepsMovingArrivesWhole) {
  // About 40 KiB a second, forty times the limit, for several limit periods.
  const std::string bytes = incompressible_bytes(256 * 1024);
  write_package("full.pkg", bytes);
  service_->set_fault(
      package_path("full.pkg"),
      Fault{.slow_body = true, .slow_chunk = 4096, .slow_pause = std::chrono::milliseconds(100)});
  auto body = download(package_url("full.pkg"));
  ASSERT_TRUE(body) << body.error().debug();
  EXPECT_TRUE(*body == bytes);
}

// The same slow body that keeps moving: a manifest ends at its overall
// deadline, a package arrives whole.
TEST_F(TransferLimitsTest, AManifestThatKeepsMovingEndsAtItsDeadline) {
  TransferLimits limits = quick_limits();
  limits.manifest_deadline = seconds(1);
  auto client = Client::create({.limits = limits});
  ASSERT_TRUE(client) << client.error().debug();
  // About 40 KiB a second for several seconds.
  const std::string bytes = incompressible_bytes(256 * 1024);
  const Fault slow{
      .slow_body = true, .slow_chunk = 4096, .slow_pause = std::chrono::milliseconds(100)};
  write_manifest(std::string(bytes.size(), ' ') + std::string(test::kManifestJson));
  service_->set_fault(std::string(tests::update_service::kManifestPath), slow);
  write_package("full.pkg", bytes);
  service_->set_fault(package_path("full.pkg"), slow);

  // With no deadline of the caller's, and with a later one.
  for (std::optional<std::uint64_t> deadline : {std::optional<std::uint64_t>(), {600'000}}) {
    auto manifest = fetch_latest_manifest(*client, test::parse_or_die(service_->base_url()), kHost,
                                          std::nullopt, std::nullopt, std::nullopt, deadline);
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().is<ApiError::Timeout>()) << manifest.error().debug();
  }
  auto package = get_package(*client, package_url("full.pkg"));
  ASSERT_TRUE(package) << package.error().debug();
  std::string body;
  while (true) {
    auto chunk = package->body.next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().debug();
    if (chunk->empty()) break;
    body.append(chunk->data(), chunk->size());
  }
  EXPECT_TRUE(body == bytes);
}

TEST_F(TransferLimitsTest, ConnectionsProbeWithTcpKeepAlive) {
  TransferLimits limits;
  limits.keepalive_idle = seconds(7);
  limits.keepalive_interval = seconds(3);
  auto client = Client::create({.limits = limits});
  ASSERT_TRUE(client) << client.error().debug();
  write_package("full.pkg", incompressible_bytes(4096));
  service_->set_fault(package_path("full.pkg"), Fault{.gate = "held", .gate_after = 1024});

  auto package = get_package(*client, package_url("full.pkg"));
  ASSERT_TRUE(package) << package.error().debug();
  const std::vector<KeepAlive> sockets = sockets_to(service_->port());
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].enabled, 1);
  EXPECT_EQ(sockets[0].idle, 7);
  EXPECT_EQ(sockets[0].interval, 3);
  service_->open_gate("held");
}

}  // namespace
}  // namespace updater_client::api
