/*
 * Walks the text one UTF-8 code point at a time. It copies ASCII as is, maps the dashes and the
 * ellipsis to ASCII look-alikes, and escapes everything else as a hex code point.
 */
#include "src/ascii_text.hpp"

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace updater_bootstrap {

std::string to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = support::next_utf8(text, pos).value_or(U'\uFFFD');
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == U'\u2013' || c == U'\u2014') {
      out += '-';
    } else if (c == U'\u2026') {
      out += "...";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

}  // namespace updater_bootstrap
