/*
 * Reads back exactly the text Writer produces, one token at a time, from the shared cursor pos_.
 * Each method works on a local index and moves pos_ only once the whole token has matched. A false
 * answer therefore leaves the position where it was, and the caller can hand the same text to the
 * general reader. The helpers in the unnamed namespace decide which escapes string accepts.
 */
#include "support/json/canonical_text.hpp"

#include "support/debug_text.hpp"

namespace support::json {

namespace {

// The character the writer writes as \uXXXX, or -1 when it writes it
// otherwise (\b \f \n \r \t) or not escaped at all.
int short_escaped(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool written_as_u_escape(unsigned char c) {
  return c < 0x20 && c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t';
}

}  // namespace

bool CanonicalText::literal(std::string_view expected) {
  if (text_.substr(pos_, expected.size()) != expected) return false;
  pos_ += expected.size();
  return true;
}

bool CanonicalText::string(std::string& out) {
  std::size_t i = pos_;
  if (i >= text_.size() || text_[i] != '"') return false;
  ++i;
  out.clear();
  for (;;) {
    const std::size_t run = i;
    bool ascii = true;
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ascii = ascii && c < 0x80;
      ++i;
    }
    const std::string_view chunk = text_.substr(run, i - run);
    // The UTF-8 check runs only when a byte at or above 0x80 was seen. A chunk ends at an ASCII
    // quote, backslash or control byte, or at the end of the text, so no multibyte sequence is
    // split between two chunks.
    if (!ascii && !is_valid_utf8(chunk)) return false;
    out.append(chunk);
    if (i >= text_.size() || text_[i] != '\\') break;
    if (i + 1 >= text_.size()) return false;
    const int escaped = short_escaped(text_[i + 1]);
    if (escaped >= 0) {
      out += static_cast<char>(escaped);
      i += 2;
      continue;
    }
    if (text_.substr(i, 4) != "\\u00" || i + 6 > text_.size()) return false;
    const int high = lower_hex(text_[i + 4]);
    const int low = lower_hex(text_[i + 5]);
    if (high < 0 || low < 0) return false;
    const auto c = static_cast<unsigned char>(high * 16 + low);
    if (!written_as_u_escape(c)) return false;
    out += static_cast<char>(c);
    i += 6;
  }
  if (i >= text_.size() || text_[i] != '"') return false;  // a control character or the end
  pos_ = i + 1;
  return true;
}

bool CanonicalText::unsigned_number(std::uint64_t max, std::uint64_t& out) {
  std::size_t i = pos_;
  std::uint64_t value = 0;
  while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
    if (i > pos_ && value == 0) return false;  // a leading zero
    // Checks for overflow before multiplying. With max 4294967295 and value 429496729, digit 5
    // passes because (4294967290)/10 = 429496729, but digit 6 is refused.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  if (i == pos_) return false;
  // A following fraction or exponent makes the number a float, so its integer prefix is not taken.
  if (i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return false;
  pos_ = i;
  out = value;
  return true;
}

bool CanonicalText::container_text(std::string_view& out) {
  if (!next_is('{') && !next_is('[')) return false;
  std::size_t depth = 0;
  std::size_t i = pos_;
  while (i < text_.size()) {
    const char c = text_[i++];
    if (c == '"') {
      while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
      if (i >= text_.size()) return false;
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      out = text_.substr(pos_, i - pos_);
      pos_ = i;
      return true;
    }
  }
  return false;
}

}  // namespace support::json
