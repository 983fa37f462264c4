/*
 * Decodes UTF-8 one scalar value at a time with next_utf8 and builds diagnostic text on that
 * decoder. quoted escapes each decoded value and shows invalid bytes either as hex or as U+FFFD,
 * while utf8_lossy and is_valid_utf8 walk the same decoder. DebugNode::render prints a node tree
 * on one line, or in the alternate form with one item per line.
 */
#include "support/debug_text.hpp"

#include <fmt/format.h>

namespace support {

namespace {

// Returns the length of the sequence this lead byte starts. It returns 0 for continuation bytes
// and for leads that cannot begin a valid sequence, which next_utf8 then skips as one invalid
// byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Characters shown escaped inside a quoted diagnostic text besides the
// C0 controls: DEL, C1 controls, format and separator characters and the
// combining marks that would otherwise attach to the quote.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return true;
  if (c == 0xAD) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c == 0xFEFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xF0000) return true;
  return false;
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      break;
  }
  if (needs_unicode_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

std::string quoted(std::string_view bytes, bool hex_invalid) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    auto c = next_utf8(bytes, pos);
    if (c) {
      append_escaped(out, *c);
    } else if (hex_invalid) {
      // Only the bytes of the maximal invalid prefix are written here. For E2 41 only the E2
      // becomes \xE2, and 41 is decoded as A on the next pass.
      for (std::size_t i = start; i < pos; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      }
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  out += '"';
  return out;
}

void indent_into(std::string& out, std::string_view text) {
  // Re-indents a nested multi-line rendering by four spaces.
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
}

}  // namespace

std::optional<char32_t> next_utf8(std::string_view bytes, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  const std::size_t len = sequence_length(lead);
  if (len == 1) {
    ++pos;
    return lead;
  }
  if (len == 0) {
    ++pos;
    return std::nullopt;
  }
  // The lead keeps its low 7 - len bits, and each continuation byte adds six more. For E2 82 AC:
  // len is 3 and c starts at 0x2, then becomes (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C =
  // 0x20AC.
  char32_t c = lead & (0xFF >> (len + 1));
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (pos + i >= bytes.size()) break;
    const auto b = static_cast<unsigned char>(bytes[pos + i]);
    bool ok = (b & 0xC0) == 0x80;
    // The second byte's range is narrowed after E0, ED, F0 and F4, so overlong forms, surrogates
    // and values above U+10FFFF fail at that byte.
    if (i == 1) {
      if (lead == 0xE0 && b < 0xA0) ok = false;
      if (lead == 0xED && b > 0x9F) ok = false;
      if (lead == 0xF0 && b < 0x90) ok = false;
      if (lead == 0xF4 && b > 0x8F) ok = false;
    }
    if (!ok) break;
    c = (c << 6) | (b & 0x3F);
  }
  // A bad or missing continuation byte moves pos past the valid prefix only. For E2 82 followed by
  // A, pos advances by two and A is decoded next.
  if (i < len) {
    pos += i;
    return std::nullopt;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII, eight bytes at a time.
    std::uint64_t word = 0;
    // The fast path runs only on a full eight-byte window of pure ASCII. A high bit anywhere, or
    // fewer than eight bytes left, falls back to decoding one value.
    if (bytes.size() - pos >= sizeof word) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (!next_utf8(bytes, pos)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = next_utf8(bytes, pos);
    append_utf8(out, c ? *c : 0xFFFD);
  }
  return out;
}

std::string debug_str(std::string_view text) { return quoted(text, false); }
std::string debug_path(std::string_view path_bytes) { return quoted(path_bytes, true); }

std::string DebugNode::render(bool alternate) const {
  if (kind == Kind::Leaf) return text;
  // A struct with no fields renders as its bare name, while an empty tuple still gets its
  // parentheses through open + close.
  if (kind == Kind::Struct && items.empty()) return text;
  std::string open, close;
  switch (kind) {
    case Kind::Struct:
      open = text + " {";
      close = "}";
      break;
    case Kind::Tuple:
      open = text + "(";
      close = ")";
      break;
    case Kind::List:
      open = "[";
      close = "]";
      break;
    case Kind::Map:
      open = "{";
      close = "}";
      break;
    case Kind::Leaf:
      break;
  }
  if (items.empty()) return open + close;
  std::string out = open;
  if (alternate) {
    out += '\n';
    // Each item starts four spaces in, and indent_into adds four more after every newline in the
    // item's own rendering, so nested items sit one level deeper.
    for (const auto& [name, value] : items) {
      out += "    ";
      std::string inner = value.render(true);
      if (!name.empty()) inner = name + ": " + inner;
      indent_into(out, inner);
      out += ",\n";
    }
    out += close;
    return out;
  }
  // Only compact structs pad their braces with spaces, as in Name { a: 1 }; tuples, lists and maps
  // do not.
  if (kind == Kind::Struct) out += ' ';
  bool first = true;
  for (const auto& [name, value] : items) {
    if (!first) out += ", ";
    first = false;
    if (!name.empty()) out += name + ": ";
    out += value.render(false);
  }
  if (kind == Kind::Struct) out += ' ';
  out += close;
  return out;
}

}  // namespace support
