/*
 * Indexes a UTF-8 label by character so that AT-SPI character offsets map to byte ranges. The
 * constructor records the byte where each character starts, and slice maps character offsets
 * through that table. code_point_at decodes one sliced character, and unit_at builds character,
 * word or whole-text ranges from these two.
 */
#include "src/accessibility/label_text.hpp"

#include <algorithm>

namespace updater_bootstrap::accessibility {

namespace {

// Bytes of the form 10xxxxxx continue a multi-byte sequence; every other byte starts a character.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

LabelText::LabelText(std::string_view utf8) : text_(utf8) {
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(text_[i]))) starts_.push_back(i);
  }
  // The sentinel lets slice use starts_[n] as the end of the last character; for empty text
  // starts_ is {0} and length() is 0.
  starts_.push_back(text_.size());
}

std::int32_t LabelText::length() const { return static_cast<std::int32_t>(starts_.size() - 1); }

std::string LabelText::slice(std::int32_t start, std::int32_t end) const {
  const std::int32_t n = length();
  start = std::clamp(start, 0, n);
  // Any negative end, not only -1, means the text's end.
  end = end < 0 ? n : std::min(end, n);
  if (start >= end) return {};
  return text_.substr(
      starts_[static_cast<std::size_t>(start)],
      starts_[static_cast<std::size_t>(end)] - starts_[static_cast<std::size_t>(start)]);
}

std::int32_t LabelText::code_point_at(std::int32_t offset) const {
  if (offset < 0 || offset >= length()) return 0;
  const std::string one = slice(offset, offset + 1);
  const auto lead = static_cast<unsigned char>(one[0]);
  const int extra = static_cast<int>(one.size()) - 1;
  // The lead byte's payload mask shrinks as the sequence grows: a 3-byte character has extra 2 and
  // mask 0x3F >> 2 = 0x0F.
  std::int32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
  for (std::size_t i = 1; i < one.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(one[i]) & 0x3F);
  }
  return value;
}

TextRange LabelText::unit_at(std::int32_t offset, TextUnit unit) const {
  const std::int32_t n = length();
  if (offset < 0 || offset >= n)
    return TextRange{{}, std::clamp(offset, 0, n), std::clamp(offset, 0, n)};
  switch (unit) {
    case TextUnit::Character:
      return TextRange{slice(offset, offset + 1), offset, offset + 1};
    case TextUnit::Whole:
      return TextRange{text_, 0, n};
    case TextUnit::Word: {
      const auto space = [this](std::int32_t at) { return code_point_at(at) == ' '; };
      // Only U+0020 separates words; for "ab cd" at offset 4, start walks back to 3 and end
      // forward to 5, giving "cd", 3, 5.
      if (space(offset)) return TextRange{{}, offset, offset};
      std::int32_t start = offset;
      std::int32_t end = offset + 1;
      while (start > 0 && !space(start - 1)) --start;
      while (end < n && !space(end)) ++end;
      return TextRange{slice(start, end), start, end};
    }
  }
  // Reached only for a unit value outside the three enumerators.
  return TextRange{{}, offset, offset};
}

}  // namespace updater_bootstrap::accessibility
