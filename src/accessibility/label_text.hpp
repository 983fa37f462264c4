#pragma once

// A label's text as the AT-SPI Text interface offers it: offsets count
// characters (Unicode code points of the UTF-8 text), never bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updater_bootstrap::accessibility {

// How much text around an offset a client asks for. A label is one line and
// one paragraph, so sentences, lines and paragraphs are its whole text.
enum class TextUnit { Character, Word, Whole };

struct TextRange {
  std::string text;
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool operator==(const TextRange&) const = default;
};

class LabelText {
 public:
  explicit LabelText(std::string_view utf8);

  std::int32_t length() const;
  // Characters [start, end): end -1 or past the text means its end; a start
  // below 0 counts from 0. Empty when start is not below end.
  std::string slice(std::int32_t start, std::int32_t end) const;
  // The code point at offset; 0 outside the text.
  std::int32_t code_point_at(std::int32_t offset) const;
  // The unit that holds offset; a word is a run of characters other than
  // spaces. Outside the text, or on a space for a word: empty, at offset.
  TextRange unit_at(std::int32_t offset, TextUnit unit) const;

 private:
  std::string text_;
  // The byte offset where each character starts, then the text's size.
  std::vector<std::size_t> starts_;
};

}  // namespace updater_bootstrap::accessibility
