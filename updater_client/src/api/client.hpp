#pragma once

// The HTTP client through which the update service is reached. It holds the
// configuration that every request shares; each request gets its own libcurl
// handles, so one client serves any number of requests at once, from any
// threads. curl_global_init must have run (once, in main) before the first
// request.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "updater_client/src/api/error.hpp"

namespace updater_client::api {

inline constexpr std::string_view kUserAgent = "Quillar-Updater/1";

// What ends a request that stalls, so that a silent server cannot hold a
// run (and the state database's lock) for ever. A deadline of the caller's
// still applies beside them.
struct TransferLimits {
  // Name lookup and the TCP and TLS handshakes together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request that moves fewer bytes a second than this, for this long,
  // fails with Timeout; waiting for the answer's headers counts too.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // TCP keep-alive probes on every connection: the idle time before the
  // first, then the time between them.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{60};
  // The whole manifest request, however its bytes move; a caller's earlier
  // deadline wins. Package downloads have only the stall limit.
  std::chrono::milliseconds manifest_deadline{std::chrono::minutes(5)};

  // Every time multiplied by `factor`, each at least a second; factors
  // outside (0, 1] change nothing.
  TransferLimits scaled(double factor) const;
};

// The environment variable through which tests shorten the limits of the
// program: a factor in (0, 1], see TransferLimits::scaled.
inline constexpr const char* kTransferTimeScaleVariable = "UB_TRANSFER_TIME_SCALE";

// The default limits, scaled by kTransferTimeScaleVariable when it is set.
TransferLimits transfer_limits_from_environment();

struct ClientOptions {
  // PEM certificates trusted as roots for TLS peers instead of the built-in
  // set (for tests).
  std::optional<std::string> root_certificates{};
  TransferLimits limits{};
};

// Every request: GET, User-Agent "Quillar-Updater/1", http and https only,
// TLS peer and host name verified against the roots (nothing else is
// trusted), redirects followed but never from https to http, no content
// encoding asked for, no overall timeout but the stall limits and the
// manifest deadline above, proxies as libcurl reads them from the
// environment.
class Client {
 public:
  // Fails when libcurl lacks what the client needs (TLS, roots given as a
  // blob, the protocol restrictions).
  static support::Result<Client, HttpError> create(ClientOptions options = {});

  // The PEM text of the trusted roots.
  std::string_view root_certificates() const;
  const TransferLimits& limits() const { return limits_; }

 private:
  Client(std::shared_ptr<const std::string> roots, TransferLimits limits)
      : roots_(std::move(roots)), limits_(limits) {}
  // Null for the built-in roots.
  std::shared_ptr<const std::string> roots_;
  TransferLimits limits_;
};

// Debian's CA bundle, embedded at build time.
std::string_view builtin_root_certificates();

}  // namespace updater_client::api
