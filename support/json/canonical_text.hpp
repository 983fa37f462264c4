#pragma once

// A cursor over JSON text that accepts exactly what Writer writes: no white
// space, strings with the writer's escapes only, unsigned numbers without
// sign, fraction, exponent or leading zero. Every step answers false for
// any other text, consuming nothing; the caller then leaves the text to the
// general reader, which tells what is wrong with it. So a value read through
// it, written again, gives back the text it was read from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::json {

class CanonicalText {
 public:
  explicit CanonicalText(std::string_view text) : text_(text) {}

  // Steps over `expected` when the text goes on with it.
  bool literal(std::string_view expected);
  // Whether the next byte is `c`, consuming nothing.
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // A string (its quotes included) into `out`.
  bool string(std::string& out);
  // An unsigned number from 0 to `max`.
  bool unsigned_number(std::uint64_t max, std::uint64_t& out);
  // The text of the next object or array, up to its closing bracket.
  // Brackets are only counted, not matched: the caller reads what it gets.
  bool container_text(std::string_view& out);

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t position() const { return pos_; }
  // The text from `start` up to the position.
  std::string_view text_since(std::size_t start) const { return text_.substr(start, pos_ - start); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace support::json
