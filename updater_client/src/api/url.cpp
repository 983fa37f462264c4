#include "updater_client/src/api/url.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/broken_invariant.hpp"

namespace updater_client::api {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

UrlHandle new_handle() {
  UrlHandle handle(curl_url());
  if (!handle) {
    support::broken_invariant("out of memory for a URL handle");
  }
  return handle;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether the text starts with "scheme:".
bool has_scheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_scheme_char(text[i], i == 0)) ++i;
  return i > 0 && i < text.size() && text[i] == ':';
}

// A text that did not parse may hold a password with any character in it,
// so everything up to its last "@" before the query is masked.
std::string mask_unparsed(std::string_view text) {
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t stop = text.find_first_of("?#", start);
  std::string_view head = text.substr(0, stop);
  std::size_t at = head.rfind('@');
  if (at == std::string_view::npos || at < start) return mask_url_credentials(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

UrlParseError parse_error(CURLUcode code, std::string_view text) {
  return UrlParseError{static_cast<int>(code), curl_url_strerror(code), mask_unparsed(text)};
}

support::Result<UrlHandle, UrlParseError> to_handle(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return support::fail(parse_error(CURLUE_MALFORMED_INPUT, text));
  }
  UrlHandle handle = new_handle();
  const std::string copy(text);
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0);
  if (code != CURLUE_OK) return support::fail(parse_error(code, text));
  return handle;
}

support::Result<std::string, UrlParseError> full_text(CURLU* handle, std::string_view input) {
  char* out = nullptr;
  CURLUcode code = curl_url_get(handle, CURLUPART_URL, &out, 0);
  CurlText owned(out);
  if (code != CURLUE_OK) return support::fail(parse_error(code, input));
  return std::string(out);
}

std::optional<std::string> part(const std::string& text, CURLUPart which) {
  auto handle = to_handle(text);
  if (!handle) return std::nullopt;
  char* out = nullptr;
  CURLUcode code = curl_url_get(handle->get(), which, &out, 0);
  CurlText owned(out);
  if (code != CURLUE_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

support::Result<Url, UrlParseError> Url::parse(std::string_view text) {
  auto handle = to_handle(text);
  if (!handle) {
    // libcurl names a missing scheme a bad or an unsupported one.
    if (!has_scheme(text) && handle.error().code != CURLUE_MALFORMED_INPUT) {
      handle.error().message = "URL has no scheme";
    }
    return support::fail(std::move(handle.error()));
  }
  auto normalised = full_text(handle->get(), text);
  if (!normalised) return support::fail(std::move(normalised.error()));
  return Url(std::move(*normalised));
}

support::Result<Url, UrlParseError> Url::join(std::string_view reference) const {
  if (reference.find('\0') != std::string_view::npos) {
    return support::fail(parse_error(CURLUE_MALFORMED_INPUT, reference));
  }
  auto handle = to_handle(text_);
  if (!handle) return support::fail(std::move(handle.error()));
  // libcurl looks for the last "/" of the base even inside its fragment, and
  // the standard rules never keep the base's fragment anyway.
  curl_url_set(handle->get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::string copy(reference);
  CURLUcode code = curl_url_set(handle->get(), CURLUPART_URL, copy.c_str(), 0);
  if (code != CURLUE_OK) return support::fail(parse_error(code, reference));
  auto joined = full_text(handle->get(), reference);
  if (!joined) return support::fail(std::move(joined.error()));
  return Url(std::move(*joined));
}

support::Result<void, UrlParseError> Url::append_query_pair(std::string_view name,
                                                            std::string_view value) {
  std::string pair;
  pair.reserve(name.size() + value.size() + 1);
  pair.append(name).append("=").append(value);
  if (pair.find('\0') != std::string::npos) {
    return support::fail(parse_error(CURLUE_MALFORMED_INPUT, pair));
  }
  auto handle = to_handle(text_);
  if (!handle) return support::fail(std::move(handle.error()));
  // With both flags libcurl encodes the name and the value but not the first
  // "=", and writes a space as "+".
  CURLUcode code = curl_url_set(handle->get(), CURLUPART_QUERY, pair.c_str(),
                                CURLU_APPENDQUERY | CURLU_URLENCODE);
  if (code != CURLUE_OK) return support::fail(parse_error(code, pair));
  auto updated = full_text(handle->get(), text_);
  if (!updated) return support::fail(std::move(updated.error()));
  text_ = std::move(*updated);
  return {};
}

std::string Url::masked() const { return mask_url_credentials(text_); }

std::string Url::scheme() const { return part(text_, CURLUPART_SCHEME).value_or(""); }

std::optional<std::string> Url::host() const {
  std::optional<std::string> host = part(text_, CURLUPART_HOST);
  if (host && host->empty()) return std::nullopt;
  return host;
}

support::Result<Url, UrlParseError> parse_repository_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return url;
  if (!url->host()) return support::fail(parse_error(CURLUE_NO_HOST, text));
  return url;
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    std::size_t end = text.find_first_of("/?#\\ \t\r\n\"'<>()", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out += "***";
      pos = start + at;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace updater_client::api
