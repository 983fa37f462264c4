#pragma once

// The HTTP client through which the update service is reached. It holds the
// configuration that every request shares; each request gets its own libcurl
// handles, so one client serves any number of requests at once, from any
// threads. curl_global_init must have run (once, in main) before the first
// request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "updater_client/src/api/error.hpp"

namespace updater_client::api {

inline constexpr std::string_view kUserAgent = "Quillar-Updater/1";

struct ClientOptions {
  // PEM certificates trusted as roots for TLS peers instead of the built-in
  // set (for tests).
  std::optional<std::string> root_certificates{};
};

// Every request: GET, User-Agent "Quillar-Updater/1", http and https only,
// TLS peer and host name verified against the roots (nothing else is
// trusted), redirects followed but never from https to http, no content
// encoding asked for, no overall or connect timeout, proxies as libcurl reads
// them from the environment.
class Client {
 public:
  // Fails when libcurl lacks what the client needs (TLS, roots given as a
  // blob, the protocol restrictions).
  static support::Result<Client, HttpError> create(ClientOptions options = {});

  // The PEM text of the trusted roots.
  std::string_view root_certificates() const;

 private:
  explicit Client(std::shared_ptr<const std::string> roots) : roots_(std::move(roots)) {}
  // Null for the built-in roots.
  std::shared_ptr<const std::string> roots_;
};

// Debian's CA bundle, embedded at build time.
std::string_view builtin_root_certificates();

}  // namespace updater_client::api
