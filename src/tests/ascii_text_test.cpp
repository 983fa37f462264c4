#include "src/ascii_text.hpp"

#include <gtest/gtest.h>

namespace updater_bootstrap {
namespace {

TEST(ToAsciiTest, ReplacesEveryNonAsciiCharacter) {
  // Built with explicit lengths so that the embedded NUL stays part of the string.
  const std::string controls = std::string("\x01\t\r\n\x7f", 5) + std::string(1, '\0');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Checking for updates\u2026", "Checking for updates..."},
      {"a\u2013b\u2014c", "a-b-c"},
      {"caf\u00e9", "caf\\u{e9}"},
      {"\u00a0|\u0100|\u20ac", "\\u{a0}|\\u{100}|\\u{20ac}"},
      {"\U0001F600", "\\u{1f600}"},
      {controls, controls},
      {"\ufffd", "\\u{fffd}"},
      // Invalid UTF-8: each maximal invalid prefix is one U+FFFD.
      {"a\xffz", "a\\u{fffd}z"},
      {"\xe2\x80", "\\u{fffd}"},
      {"\xed\xa0\x80", "\\u{fffd}\\u{fffd}\\u{fffd}"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(to_ascii(input), expected);
  }
}

}  // namespace
}  // namespace updater_bootstrap
