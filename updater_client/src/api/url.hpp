#pragma once

// Absolute URLs as libcurl's URL parser reads them, relative references
// resolved against them, form-encoded query pairs, and the masking of
// credentials in every text that shows a URL.

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "updater_client/src/api/error.hpp"

namespace updater_client::api {

// A parsed absolute URL (it has a scheme), held in libcurl's normalised text
// form. A plain value: copies share nothing.
class Url {
 public:
  static support::Result<Url, UrlParseError> parse(std::string_view text);

  // The reference resolved against this URL by the standard rules: a relative
  // path replaces the last segment of this URL's path, and this URL's query
  // and fragment are not kept.
  support::Result<Url, UrlParseError> join(std::string_view reference) const;

  // Appends "name=value" to the query, both in application/x-www-form-urlencoded
  // form (a space becomes "+").
  support::Result<void, UrlParseError> append_query_pair(std::string_view name,
                                                         std::string_view value);

  // The whole URL, credentials included: for making requests only.
  const std::string& text() const { return text_; }
  // The URL with its user information replaced by "***", for every text
  // that a person may see.
  std::string masked() const;

  std::string scheme() const;
  // Absent for a URL without a host (a file URL).
  std::optional<std::string> host() const;

  bool operator==(const Url&) const = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The update service's root URL: an absolute URL with a host.
support::Result<Url, UrlParseError> parse_repository_url(std::string_view text);

// The text with the user information of every "scheme://user:password@host"
// in it replaced by "***".
std::string mask_url_credentials(std::string_view text);

}  // namespace updater_client::api
