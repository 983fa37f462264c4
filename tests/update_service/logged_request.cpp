/*
 * Turns what the service logged for a request into lookups. header() scans the stored pairs in
 * order and returns the first value whose name matches case-insensitively. query_pairs() splits
 * the raw query at "&" and form-decodes each name and value with form_decode.
 */
#include <strings.h>

#include "tests/update_service/local_update_service.hpp"

namespace tests::update_service {
namespace {

// The value of a hex digit, 0 to 15, or -1 for any other character; form_decode reads -1 as "this
// is not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; a "%" not
// followed by two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%4a" this gives 4 * 16 + 10 = 74, which is 'J', and i skips the two digits; a "%" in
      // either of the last two places of the text is kept as it is.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first, so strncasecmp over key.size() bytes cannot accept a name that
    // is only a prefix of the key or longer than it.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> LoggedRequest::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // With "<=" an empty item after a trailing "&" is still visited; empty items, as in "a&&b", are
  // skipped, and an item without "=" gets an empty value, so "x=1&y" gives ("x","1") and ("y","").
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view item = std::string_view(query).substr(start, end - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(item), std::string());
      } else {
        pairs.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace tests::update_service
