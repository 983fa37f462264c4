#pragma once

// The tokens of JSON text under the text reader: white space, the literals,
// numbers and strings, and the positions its errors are reported at.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json/error.hpp"
#include "support/json/number.hpp"

namespace support::json {

class TextLexer {
 public:
  explicit TextLexer(std::string_view text) : text_(text) {}

  // The next byte, -1 at the end of the text.
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }

  // Steps over JSON white space.
  void skip_ws() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++index_;
    }
  }

  // Steps over the byte peek() returned.
  void advance() { ++index_; }
  bool at_text_end() const { return index_ >= text_.size(); }
  // Where the last consumed byte is.
  Position position() const { return position_of(index_); }

  // At the last consumed byte.
  Error error(std::string message) const;
  // At the next byte, the one looked at.
  Error peek_error(std::string message) const;

  // The rest of a literal after its first byte.
  JResult<void> parse_ident(std::string_view rest);
  // At the sign or first digit.
  JResult<Number> parse_number();
  // After the opening quote.
  JResult<std::string> parse_str();

 private:
  Position position_of(std::size_t i) const;
  JResult<std::uint32_t> parse_hex4();

  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace support::json
