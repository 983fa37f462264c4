#pragma once

// The request for the latest update manifest of a host line.
//
// Both functions block the calling thread until the answer is read (or the
// deadline passes, or a stop is requested): the engine runs them on its
// blocking pool, e.g. co_await support::run_blocking(pool, [=] { return
// fetch_latest_manifest(...); }). A stop request abandons the request and
// drops its connection.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "support/result.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/error.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client::api {

// A manifest body larger than this fails with Http. Real manifests are a few
// KiB, and the stored one is parsed again by every later run.
inline constexpr std::uint64_t kMaxManifestBytes = 16ull * 1024 * 1024;

// Sent as query pairs in this order; absent fields are left out.
struct ManifestQuery {
  std::optional<std::string> install_id;
  ReleaseChannel channel = ReleaseChannel::MARDELLE;
  Platform platform = Platform::WIN;
  Arch arch = Arch::X86;
  std::optional<std::string> platform_version;
  // The metadata_version of the last applied update manifest.
  std::optional<std::uint32_t> client_version;
};

// GET of the manifest URL with the query appended. A status from 400 to 599,
// a body that cannot be read or is over kMaxManifestBytes, or one that is not
// a manifest, fails with Http; any other status is accepted. A connection or
// an answer that stalls past the client's limits fails with Timeout.
support::Result<Manifest, ApiError> request_manifest(const Client& client, const Url& manifest_url,
                                                     const ManifestQuery& query,
                                                     std::stop_token stop = {});

// Requests "distributions/<host name>/manifests/latest" resolved against the
// base URL. With a timeout the request must be complete (body read) within
// that many milliseconds of the call, or it is abandoned and Timeout returned;
// a timeout of 0 always gives Timeout, without sending anything. No retries.
support::Result<Manifest, ApiError> fetch_latest_manifest(
    const Client& client, const Url& base_url, const HostIdentifier& host,
    std::optional<std::string> install_id, std::optional<std::string> platform_version,
    std::optional<std::uint32_t> client_version, std::optional<std::uint64_t> manifest_timeout_ms,
    std::stop_token stop = {});

}  // namespace updater_client::api
