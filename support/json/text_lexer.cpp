/*
 * Tokenizes JSON text one piece at a time. A reader peeks a byte and then calls parse_ident,
 * parse_number or parse_str, which advance index_ past the token. Every error carries a line and
 * column computed from index_, either at the last consumed byte or at the byte ahead. Strings are
 * copied in runs of plain bytes, which are checked as UTF-8, and escapes are decoded between the
 * runs. Numbers become unsigned, signed or floating Number values depending on their text and
 * size.
 */
#include "support/json/text_lexer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "support/debug_text.hpp"

namespace support::json {

namespace {

// Returns the value of one hex digit in either case, or -1 for any other byte, which parse_hex4
// reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Position TextLexer::position_of(std::size_t i) const {
  Position p{1, 0};
  std::size_t line_start = 0;
  const std::size_t end = std::min(i, text_.size());
  for (std::size_t k = 0; k < end; ++k) {
    if (text_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = end - line_start;
  return p;
}

Error TextLexer::error(std::string message) const {
  return Error(std::move(message), position_of(index_));
}
// index_ + 1, clamped to the text length, is the 1-based column of the byte ahead. At the end of
// the text it falls back to the last byte.
Error TextLexer::peek_error(std::string message) const {
  return Error(std::move(message), position_of(std::min(index_ + 1, text_.size())));
}

// The literal's first byte was already consumed by the caller. A wrong byte fails after being
// consumed, so the error points at it.
JResult<void> TextLexer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(error("EOF while parsing a value"));
    const char c = text_[index_++];
    if (c != expected) return fail(error("expected ident"));
  }
  return {};
}

JResult<Number> TextLexer::parse_number() {
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return fail(error("EOF while parsing a value"));
  const std::size_t start = index_;
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by a digit: "01" fails at the '1'.
  if (first == '0') {
    if (const int c = peek(); c >= '0' && c <= '9') return fail(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (true) {
      const int c = peek();
      if (c < '0' || c > '9') break;
      ++index_;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Overflow is tested before multiplying. For max 18446744073709551615, a significand of
      // 1844674407370955161 takes digit 5 to reach exactly max, while digit 6 exceeds (max-6)/10 =
      // 1844674407370955160 and sets overflow.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
    }
  } else {
    return fail(error("invalid number"));
  }
  // An integer too large for 64 bits is still read to its last digit and then parsed as a float
  // below.
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    if (const int c = peek(); c < '0' || c > '9') {
      if (c < 0) return fail(error("EOF while parsing a value"));
      return fail(peek_error("invalid number"));
    }
    while (peek() >= '0' && peek() <= '9') ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (const int c = peek(); c < '0' || c > '9') {
      if (c < 0) return fail(error("EOF while parsing a value"));
      return fail(peek_error("invalid number"));
    }
    while (peek() >= '0' && peek() <= '9') ++index_;
  }
  if (!is_float) {
    if (!negative) return Number{significand};
    // 0 - significand wraps in unsigned arithmetic. For "-5" it gives 2^64-5, which casts to -5.
    // For "-9223372036854775808" it gives INT64_MIN, which stays an integer. For
    // "-9223372036854775809" the result is non-negative, so the value becomes a float.
    const auto neg = static_cast<std::int64_t>(0 - significand);
    // -0 and values below the signed range become floats
    if (neg >= 0) return Number{-static_cast<double>(significand)};
    return Number{neg};
  }
  // start lies after the sign, so strtod sees the unsigned text, and the sign is applied
  // afterwards.
  std::string lexeme(text_.substr(start, index_ - start));
  errno = 0;
  double value = std::strtod(lexeme.c_str(), nullptr);
  // strtod gives infinity when the magnitude is too large, as for "1e400", and that is refused.
  if (std::isinf(value)) return fail(error("number out of range"));
  return Number{negative ? -value : value};
}

JResult<std::uint32_t> TextLexer::parse_hex4() {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const int h = hex_value(text_[index_++]);
    if (h < 0) return fail(error("invalid escape"));
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

JResult<std::string> TextLexer::parse_str() {
  std::string out;
  for (;;) {
    // Copies a run of bytes that are not a quote, a backslash or a control byte, up to the next
    // byte that needs a decision.
    const std::size_t run = index_;
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    const std::string_view chunk = text_.substr(run, index_ - run);
    // UTF-8 is checked one run at a time. A multibyte sequence contains only bytes of 0x80 and
    // above, so a run boundary cannot fall inside a valid sequence.
    if (!is_valid_utf8(chunk)) return fail(error("invalid unicode code point"));
    out.append(chunk);
    if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const char c = text_[index_++];
    if (c == '"') return out;
    if (c != '\\')
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const char esc = text_[index_++];
    switch (esc) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto first = parse_hex4();
        if (!first) return fail(std::move(first.error()));
        char32_t code = *first;
        // A code unit in the DC00–DFFF range cannot start a character and is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return fail(error("lone leading surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
            if (index_ >= text_.size()) return fail(error("EOF while parsing a string"));
            return fail(error("unexpected end of hex escape"));
          }
          index_ += 2;
          auto second = parse_hex4();
          if (!second) return fail(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return fail(error("lone leading surrogate in hex escape"));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
}

}  // namespace support::json
