/*
 * Tests CanonicalText, a cursor over JSON text that accepts strings, unsigned numbers, literals
 * and whole containers only in the exact form Writer produces. Each reader either consumes its
 * token and returns true, or returns false and leaves the position at 0. A caller can therefore
 * fall back to the general reader on the same text. The string cases also write each accepted
 * value back with Writer and expect the original text.
 */
#include "support/json/canonical_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/json/writer.hpp"

namespace support::json {
namespace {

struct StringCase {
  std::string text;
  std::optional<std::string> read;  // absent: refused
};

// Only the writer's own escapes are taken; every other spelling of a string,
// valid JSON or not, is left to the general reader.
TEST(CanonicalText, StringsInTheWritersFormOnly) {
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000\u0001\u001f")", std::string("\0\x01\x1f", 3)},
      {"\"caf\xc3\xa9 \x7f\"", "caf\xc3\xa9 \x7f"},
      {R"("a/b")", "a/b"},
      {R"("\/")", std::nullopt},      // valid JSON, never written
      {R"("\u0041")", std::nullopt},  // written as A
      {R"("\u000a")", std::nullopt},  // written as \n
      {R"("\u001F")", std::nullopt},  // upper-case digits
      {R"("\u00e9")", std::nullopt},  // written as UTF-8
      {R"("\x")", std::nullopt},
      {"\"a\x01\"", std::nullopt},         // a raw control character
      {"\"\xc3\"", std::nullopt},          // not UTF-8
      {"\"\xed\xa0\x80\"", std::nullopt},  // a surrogate in UTF-8
      {R"("open)", std::nullopt},
      {R"("\u00)", std::nullopt},
      {R"("\)", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& c : cases) {
    CanonicalText in(c.text);
    std::string out;
    const bool read = in.string(out);
    EXPECT_EQ(read, c.read.has_value()) << c.text;
    if (read && c.read) {
      EXPECT_EQ(out, *c.read) << c.text;
      // at_end shows that an accepted string consumed the whole text, closing quote included.
      EXPECT_TRUE(in.at_end()) << c.text;
      std::string written;
      Writer(written).string(out);
      EXPECT_EQ(written, c.text);
    }
    if (!read) {
      EXPECT_EQ(in.position(), 0u) << c.text;
    }
  }
}

struct NumberCase {
  std::string text;
  std::uint64_t max;
  std::optional<std::uint64_t> read;
};

TEST(CanonicalText, UnsignedNumbersInTheWritersFormOnly) {
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  // "7," shows that a number ends at the first non-digit and the comma is left unread. The max
  // argument is an inclusive bound, so one past it is refused.
  const NumberCase cases[] = {
      {"0", u32, 0},
      {"7,", u32, 7},
      {"4294967295", u32, u32},
      {"4294967296", u32, std::nullopt},
      {"18446744073709551615", u64, u64},
      {"18446744073709551616", u64, std::nullopt},
      {"01", u32, std::nullopt},
      {"00", u32, std::nullopt},
      {"-1", u32, std::nullopt},
      {"+1", u32, std::nullopt},
      {"1.0", u32, std::nullopt},
      {"1e3", u32, std::nullopt},
      {"1E3", u32, std::nullopt},
      {"", u32, std::nullopt},
  };
  for (const auto& c : cases) {
    CanonicalText in(c.text);
    std::uint64_t out = 99;
    const bool read = in.unsigned_number(c.max, out);
    EXPECT_EQ(read, c.read.has_value()) << c.text;
    if (read && c.read) {
      EXPECT_EQ(out, *c.read) << c.text;
    }
    if (!read) {
      EXPECT_EQ(in.position(), 0u) << c.text;
    }
  }
}

TEST(CanonicalText, LiteralsAndContainers) {
  // container_text ends at the brace matching the first one, ignoring brackets and escaped quotes
  // inside strings. The trailing rest is left unread.
  CanonicalText in(R"({"a":"}]","b":[1,{"c":"\"{"}]}rest)");
  std::string_view container;
  ASSERT_TRUE(in.container_text(container));
  EXPECT_EQ(container, R"({"a":"}]","b":[1,{"c":"\"{"}]})");
  // literal needs an exact match. After failing on "rust", the cursor still sits at r, as next_is
  // shows.
  EXPECT_FALSE(in.literal("rust"));
  EXPECT_TRUE(in.next_is('r'));
  EXPECT_TRUE(in.literal("rest"));
  EXPECT_TRUE(in.at_end());

  // Unclosed containers, non-container values and empty text are all refused without moving the
  // cursor.
  for (const char* text : {R"({"a":[1})", R"({"a":"})", "1", R"("a")", ""}) {
    CanonicalText open(text);
    EXPECT_FALSE(open.container_text(container)) << text;
    EXPECT_EQ(open.position(), 0u) << text;
  }
}

}  // namespace
}  // namespace support::json
