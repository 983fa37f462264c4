/*
 * Wraps a Transfer as a package download. get_package waits for the headers and hands the
 * still-open transfer to a PackageBody, which the caller drains chunk by chunk. Transfer failures
 * are turned into ApiError by detail::api_error.
 */
#include "updater_client/src/api/package_request.hpp"

#include <fmt/format.h>

#include "updater_client/src/api/transfer.hpp"
#include "updater_client/src/api/url.hpp"

namespace updater_client::api {

PackageBody::PackageBody(std::unique_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}
PackageBody::PackageBody(PackageBody&&) noexcept = default;
PackageBody& PackageBody::operator=(PackageBody&&) noexcept = default;
PackageBody::~PackageBody() = default;

support::Result<std::span<const char>, ApiError> PackageBody::next_chunk() {
  // A moved-from body has a null transfer and reports the end of the body at once.
  if (!transfer_) return std::span<const char>();
  auto chunk = transfer_->next_chunk();
  if (!chunk) return support::fail(detail::api_error(std::move(chunk.error())));
  return *chunk;
}

support::Result<Package, ApiError> get_package(const Client& client, std::string_view url,
                                               std::stop_token stop) {
  auto parsed = Url::parse(url);
  if (!parsed) return support::fail(std::move(parsed.error()));
  // No deadline: only the client's connect and low-speed limits can end a slow download, and those
  // give Timeout.
  auto transfer = detail::Transfer::start(client, *parsed, std::nullopt, std::move(stop));
  if (!transfer) return support::fail(std::move(transfer.error()));
  detail::Transfer& t = **transfer;

  auto headers = t.wait_for_headers();
  if (!headers) return support::fail(detail::api_error(std::move(headers.error())));
  if (t.status() >= 400 && t.status() <= 599) return support::fail(t.status_error());
  std::optional<std::uint64_t> length = t.exact_length();
  // A chunked answer, or one without Content-Length, is refused here.
  if (!length) return support::fail(ApiError::MissingContentLength{});
  // Ownership of the transfer moves into the body, so the connection stays open until the body is
  // dropped.
  return Package{*length, PackageBody(std::move(*transfer))};
}

}  // namespace updater_client::api
