#pragma once

// The download of one package file, read by the caller as a pull stream of
// byte chunks at its own pace.
//
// get_package and PackageBody::next_chunk block the calling thread while they
// wait for the network: the engine calls them on its blocking pool. A body
// may be read from different threads one call at a time. Dropping the body
// drops the connection; a stop request makes the waiting call fail.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "support/result.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/error.hpp"

namespace updater_client::api {

namespace detail {
class Transfer;
}

class PackageBody {
 public:
  explicit PackageBody(std::unique_ptr<detail::Transfer> transfer);
  PackageBody(PackageBody&&) noexcept;
  PackageBody& operator=(PackageBody&&) noexcept;
  ~PackageBody();

  // The next chunk, valid until the next call; empty at the end of the body.
  // A failure while reading (a connection lost, a body shorter than
  // announced) is Http; a body that stalls past the client's limits is
  // Timeout.
  support::Result<std::span<const char>, ApiError> next_chunk();

 private:
  std::unique_ptr<detail::Transfer> transfer_;
};

struct Package {
  // The body's length as the answer announced it.
  std::uint64_t length = 0;
  PackageBody body;
};

// GET of an absolute package URL. A text that is not an absolute URL gives
// UrlParse; a failed request or a status from 400 to 599 gives Http; a
// connection or an answer that stalls past the client's limits gives
// Timeout; an answer without an exact length (a Content-Length, no chunked
// coding) gives MissingContentLength.
support::Result<Package, ApiError> get_package(const Client& client, std::string_view url,
                                               std::stop_token stop = {});

}  // namespace updater_client::api
