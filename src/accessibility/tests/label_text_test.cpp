/*
 * Tests LabelText, which counts, slices and reads UTF-8 text by character offsets rather than
 * bytes, using strings that hold three-byte characters. slice clamps its ends to the text, and an
 * end of -1 gives the rest of it. unit_at returns the character, word or whole text around an
 * offset together with its character range.
 */
#include "src/accessibility/label_text.hpp"

#include <gtest/gtest.h>

namespace updater_bootstrap::accessibility {
namespace {

// "Installing update 1 of 2…" with its three-byte ellipsis; "’" is three
// bytes too.
constexpr const char* kStatus = "Installing update 1 of 2\xE2\x80\xA6";
constexpr const char* kQuote = "couldn\xE2\x80\x99t go";

TEST(LabelText, CountsCharactersNotBytes) {
  // The status is 24 ASCII characters plus the ellipsis: 27 bytes but 25 characters.
  EXPECT_EQ(LabelText(kStatus).length(), 25);
  EXPECT_EQ(LabelText(kQuote).length(), 11);
  EXPECT_EQ(LabelText("").length(), 0);
}

TEST(LabelText, SlicesByCharacterOffsets) {
  const LabelText text(kQuote);
  EXPECT_EQ(text.slice(0, -1), kQuote);
  // Offsets 5 to 8 cover n, the apostrophe and t: three characters but five bytes, with the end
  // exclusive.
  EXPECT_EQ(text.slice(5, 8), "n\xE2\x80\x99t");
  EXPECT_EQ(text.slice(6, 7), "\xE2\x80\x99");
  EXPECT_EQ(text.slice(-3, 2), "co");
  EXPECT_EQ(text.slice(9, 100), "go");
  EXPECT_EQ(text.slice(4, 4), "");
  EXPECT_EQ(text.slice(7, 3), "");
}

TEST(LabelText, CodePoints) {
  const LabelText text(kStatus);
  EXPECT_EQ(text.code_point_at(0), 'I');
  // Offset 24 is the last character; 25 is one past the end and, like -1, reads as 0.
  EXPECT_EQ(text.code_point_at(24), 0x2026);
  EXPECT_EQ(text.code_point_at(25), 0);
  EXPECT_EQ(text.code_point_at(-1), 0);
  EXPECT_EQ(LabelText("\xF0\x9F\x99\x82").code_point_at(0), 0x1F642);
}

struct UnitCase {
  std::int32_t offset;
  TextUnit unit;
  TextRange expected;
};

TEST(LabelText, UnitsAroundAnOffset) {
  const LabelText text(kQuote);
  const UnitCase cases[] = {
      {6, TextUnit::Character, {"\xE2\x80\x99", 6, 7}},
      {0, TextUnit::Word, {"couldn\xE2\x80\x99t", 0, 8}},
      {7, TextUnit::Word, {"couldn\xE2\x80\x99t", 0, 8}},
      {10, TextUnit::Word, {"go", 9, 11}},
      // A space holds no word.
      {8, TextUnit::Word, {"", 8, 8}},
      {4, TextUnit::Whole, {kQuote, 0, 11}},
      // Outside the text: empty, clamped to it.
      {11, TextUnit::Character, {"", 11, 11}},
      {-2, TextUnit::Whole, {"", 0, 0}},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset);
    EXPECT_EQ(text.unit_at(c.offset, c.unit), c.expected);
  }
}

}  // namespace
}  // namespace updater_bootstrap::accessibility
