/*
 * Builds the manifest request, drives one Transfer until its headers are in, then reads the whole
 * body into memory under a size cap and parses it as a manifest. Both public functions lead into
 * request_manifest_until, which keeps whichever comes first of the caller's deadline and the
 * client's manifest_deadline. Transfer failures pass through detail::api_error, so a stall or a
 * passed deadline becomes Timeout and any other failure becomes Http.
 */
#include "updater_client/src/api/manifest_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "updater_client/src/api/transfer.hpp"

namespace updater_client::api {
namespace {

using detail::Deadline;
using detail::Transfer;

// The pairs are appended to a copy of manifest_url. Each append runs only while every earlier one
// succeeded, so the first failure is the one reported. That failure becomes a Builder HttpError
// that carries the masked manifest URL, not a UrlParse error.
support::Result<Url, HttpError> with_query(const Url& manifest_url, const ManifestQuery& query) {
  Url url = manifest_url;
  auto append = [&url](std::string_view name, std::string_view value) {
    return url.append_query_pair(name, value);
  };
  support::Result<void, UrlParseError> done;
  if (query.install_id) done = append("install_id", *query.install_id);
  if (done) done = append("channel", text_form(query.channel));
  if (done) done = append("platform", text_form(query.platform));
  if (done) done = append("arch", text_form(query.arch));
  if (done && query.platform_version) done = append("platform_version", *query.platform_version);
  if (done && query.client_version) {
    done = append("client_version", std::to_string(*query.client_version));
  }
  if (!done) {
    return support::fail(HttpError{
        HttpError::Kind::Builder, std::nullopt, manifest_url.masked(),
        fmt::format("cannot build the manifest query: {}", done.error().message), std::nullopt});
  }
  return url;
}

support::Result<Manifest, ApiError> request_manifest_until(const Client& client,
                                                           const Url& manifest_url,
                                                           const ManifestQuery& query,
                                                           std::optional<Deadline> deadline,
                                                           std::stop_token stop) {
  auto url = with_query(manifest_url, query);
  if (!url) return support::fail(std::move(url.error()));
  // The client's own manifest_deadline always applies. The caller's deadline replaces it only when
  // it comes earlier: a caller deadline 5 s away against a 30 s manifest_deadline keeps the 5 s.
  const Deadline overall = std::chrono::steady_clock::now() + client.limits().manifest_deadline;
  if (!deadline || overall < *deadline) deadline = overall;
  auto transfer = Transfer::start(client, *url, deadline, std::move(stop));
  if (!transfer) return support::fail(std::move(transfer.error()));
  Transfer& t = **transfer;

  auto headers = t.wait_for_headers();
  if (!headers) return support::fail(detail::api_error(std::move(headers.error())));
  // Only 400 to 599 are refused; any other final status, 204 for example, goes on to have its body
  // parsed.
  if (t.status() >= 400 && t.status() <= 599) return support::fail(t.status_error());

  auto too_large = [&] {
    return t.error(HttpError::Kind::Body,
                   fmt::format("the manifest body is larger than {} bytes", kMaxManifestBytes));
  };
  // A stated length over the cap fails before any body byte is read; the reserve below is made
  // only for a length that passed this check.
  std::optional<std::uint64_t> length = t.exact_length();
  if (length && *length > kMaxManifestBytes) return support::fail(too_large());
  std::string body;
  if (length) body.reserve(static_cast<std::size_t>(*length));
  while (true) {
    auto chunk = t.next_chunk();
    if (!chunk) return support::fail(detail::api_error(std::move(chunk.error())));
    // An empty chunk is the end of the body; failures arrive as errors, never as empty chunks.
    if (chunk->empty()) break;
    // Checked before appending, so chunked bodies with no stated length are bounded too: a body of
    // exactly kMaxManifestBytes is accepted, one more byte fails.
    if (body.size() + chunk->size() > kMaxManifestBytes) return support::fail(too_large());
    body.append(chunk->data(), chunk->size());
  }

  auto manifest = manifest_from_json(body);
  // The decode error carries the answer's status and masked URL through t.error.
  if (!manifest) {
    return support::fail(
        t.error(HttpError::Kind::Decode,
                fmt::format("error decoding response body: {}", manifest.error().display())));
  }
  return std::move(*manifest);
}

}  // namespace

support::Result<Manifest, ApiError> request_manifest(const Client& client, const Url& manifest_url,
                                                     const ManifestQuery& query,
                                                     std::stop_token stop) {
  // With no caller deadline, only the client's manifest_deadline bounds the request.
  return request_manifest_until(client, manifest_url, query, std::nullopt, std::move(stop));
}

support::Result<Manifest, ApiError> fetch_latest_manifest(
    const Client& client, const Url& base_url, const HostIdentifier& host,
    std::optional<std::string> install_id, std::optional<std::string> platform_version,
    std::optional<std::uint32_t> client_version, std::optional<std::uint64_t> manifest_timeout_ms,
    std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Deadline> deadline;
  if (manifest_timeout_ms) {
    // Far-off deadlines are cut to a century rather than overflow the clock.
    constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
    // With a timeout of 0 the deadline is the start time itself, so the transfer's first drive
    // finds it passed and returns Timeout without sending. The cap is 3,153,600,000,000 ms.
    deadline = started + std::chrono::milliseconds(std::min(*manifest_timeout_ms, kCentury));
  }
  // A base URL that cannot be joined returns as UrlParse, before any request is made.
  auto manifest_url =
      base_url.join(fmt::format("distributions/{}/manifests/latest", text_form(host.name)));
  if (!manifest_url) return support::fail(std::move(manifest_url.error()));
  ManifestQuery query{std::move(install_id),       host.release_channel, host.platform, host.arch,
                      std::move(platform_version), client_version};
  return request_manifest_until(client, *manifest_url, query, deadline, std::move(stop));
}

}  // namespace updater_client::api
