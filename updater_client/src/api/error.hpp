#pragma once

// The update service client's errors. Every URL they carry, and every text
// that came from libcurl, has its credentials masked.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/debug_text.hpp"
#include "support/tagged_union.hpp"

namespace updater_client::api {

// A text that is not a valid absolute URL.
//   UrlParseError { message: "URL has no scheme", url: "packages/a.pkg" }
struct UrlParseError {
  // libcurl's CURLUcode.
  int code = 0;
  std::string message;
  // The text as given, credentials masked.
  std::string url;

  support::DebugNode debug_node() const;
  std::string display() const;
  std::string debug() const;
  bool operator==(const UrlParseError&) const = default;
};

// A failed request: connection, TLS, protocol, an error status, the body or
// its contents.
//   HttpError { kind: Status(404), url: "http://host/x", message: "..." }
struct HttpError {
  enum class Kind {
    // The request could not be set up.
    Builder,
    // Name resolution or connection, also through a proxy.
    Connect,
    // TLS handshake or peer verification.
    Tls,
    // A redirect that is refused or one too many.
    Redirect,
    // An answer status from 400 to 599.
    Status,
    // A failure while the body was read, or a body over its limit.
    Body,
    // A body that is not what was expected.
    Decode,
    // Anything else during the request, also a canceled one.
    Request,
  };

  Kind kind = Kind::Request;
  std::optional<long> status;
  // The URL of the request, credentials masked.
  std::optional<std::string> url;
  std::string message;
  // libcurl's CURLcode, when libcurl reported the failure.
  std::optional<int> curl_code;

  support::DebugNode debug_node() const;
  // "message (url)"
  std::string display() const;
  std::string debug() const;
  bool operator==(const HttpError&) const = default;
};

std::string_view kind_name(HttpError::Kind kind);

// Display text and diagnostic form are the same: MissingContentLength,
// UrlParse(UrlParseError { ... }), Http(HttpError { ... }), Timeout.
// The alternatives of ApiError, declared before it so that its base can name them.
struct ApiErrorAlternatives {
  struct MissingContentLength {
    bool operator==(const MissingContentLength&) const = default;
  };
  struct UrlParse {
    UrlParseError error;
    bool operator==(const UrlParse&) const = default;
  };
  struct Http {
    HttpError error;
    bool operator==(const Http&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
};

class ApiError
    : public ApiErrorAlternatives,
      public support::TaggedUnion<ApiErrorAlternatives::MissingContentLength,
                                  ApiErrorAlternatives::UrlParse, ApiErrorAlternatives::Http,
                                  ApiErrorAlternatives::Timeout> {
 public:
  using TaggedUnion::TaggedUnion;

  ApiError(UrlParseError error) : TaggedUnion(UrlParse{std::move(error)}) {}
  ApiError(HttpError error) : TaggedUnion(Http{std::move(error)}) {}
  // The payload of Http, when it is one.
  const HttpError* http() const;

  support::DebugNode debug_node() const;
  std::string display() const;
  std::string debug() const;
};

}  // namespace updater_client::api
