/*
 * Builds the HTTP client and its timing limits. create() checks that the linked libcurl has TLS
 * and keeps the optional PEM roots. It then configures a throwaway easy handle with the same
 * settings requests use, so a libcurl that lacks a needed option fails here rather than on a first
 * request. Tests can shrink the limits with a factor read from the environment.
 */
#include "updater_client/src/api/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "updater_client/src/api/transfer.hpp"

namespace updater_client::api {

support::Result<Client, HttpError> Client::create(ClientOptions options) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return support::fail(HttpError{HttpError::Kind::Builder, std::nullopt, std::nullopt,
                                   "libcurl was built without TLS", std::nullopt});
  }
  // Copies of Client share one roots text through the shared_ptr.
  std::shared_ptr<const std::string> roots;
  if (options.root_certificates) {
    roots = std::make_shared<const std::string>(std::move(*options.root_certificates));
  }
  Client client(std::move(roots), options.limits);
  // Every option a request needs must be known to the libcurl in use.
  std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup);
  if (!probe) {
    return support::fail(HttpError{HttpError::Kind::Builder, std::nullopt, std::nullopt,
                                   "cannot create a libcurl handle", std::nullopt});
  }
  auto configured = detail::configure_handle(probe.get(), client);
  if (!configured) return support::fail(std::move(configured.error()));
  return client;
}

TransferLimits TransferLimits::scaled(double factor) const {
  // The negated test also turns NaN away, because any comparison with NaN is false.
  if (!(factor > 0.0 && factor <= 1.0)) return *this;
  // Each duration keeps its own type and is raised to at least one second: with factor 0.01, the
  // 30000 ms connect timeout becomes 300 ms and is raised to 1000 ms, and the 300000 ms manifest
  // deadline becomes 3000 ms; low_speed_bytes is left unscaled.
  const auto scale = [factor]<class Duration>(Duration time) {
    const auto scaled = std::chrono::duration_cast<Duration>(time * factor);
    return std::max(scaled, std::chrono::duration_cast<Duration>(std::chrono::seconds(1)));
  };
  TransferLimits out = *this;
  out.connect_timeout = scale(connect_timeout);
  out.low_speed_time = scale(low_speed_time);
  out.keepalive_idle = scale(keepalive_idle);
  out.keepalive_interval = scale(keepalive_interval);
  out.manifest_deadline = scale(manifest_deadline);
  return out;
}

TransferLimits transfer_limits_from_environment() {
  const char* text = std::getenv(kTransferTimeScaleVariable);
  if (text == nullptr || *text == '\0') return {};
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // Trailing text rejects the whole value, so "0.5x" or "abc" leaves the defaults; a parsed factor
  // outside (0, 1] is passed on and left unchanged by scaled.
  if (*end != '\0') return {};
  return TransferLimits{}.scaled(factor);
}

std::string_view Client::root_certificates() const {
  // A null roots_ falls back to the built-in bundle.
  return roots_ ? std::string_view(*roots_) : builtin_root_certificates();
}

}  // namespace updater_client::api
