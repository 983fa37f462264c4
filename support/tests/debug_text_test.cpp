/*
 * Tests the text forms used for debug output. debug_str quotes and escapes a string. debug_path
 * does the same but shows invalid bytes as upper-case hex. The UTF-8 helpers validate byte
 * sequences or replace the invalid ones. DebugNode renders nested records, tuples, lists and maps
 * either on one line or indented.
 */
#include "support/debug_text.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(DebugText, QuotedTextsEscape) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\x1b", R"("\u{1b}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u{85}")"},
      {"it's", R"("it's")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_str(in), out) << in;
}

TEST(DebugText, PathsShowInvalidBytesInHex) {
  EXPECT_EQ(debug_path("/opt/tree/lib/x.so"), R"("/opt/tree/lib/x.so")");
  // Each invalid byte is shown on its own, while the valid newline still gets its backslash
  // escape.
  EXPECT_EQ(debug_path("a\xff\xfe"
                       "b\n"),
            R"("a\xFF\xFEb\n")");
  EXPECT_EQ(debug_path("\xe2\x82"), R"("\xE2\x82")");  // truncated sequence
  EXPECT_EQ(debug_path("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(DebugText, Utf8Decoding) {
  EXPECT_TRUE(is_valid_utf8("abc\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  // Long ASCII runs are stepped over in words; what follows them is still checked.
  EXPECT_TRUE(
      is_valid_utf8("abcdefgh12345678\xc3\xa9"
                    "abcdefgh"));
  EXPECT_FALSE(is_valid_utf8("abcdefgh12345678\xff"));
  // A multi-byte sequence cut off by the end of the input is invalid.
  EXPECT_FALSE(is_valid_utf8("abcdefg\xc3"));
  EXPECT_FALSE(
      is_valid_utf8("abcdefgh\xe2\x82"
                    "abcdefgh"));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
  // A truncated sequence followed by a valid character loses only itself.
  EXPECT_EQ(utf8_lossy("\xe2\x82x"), "\xef\xbf\xbdx");
}

TEST(DebugText, NodesRenderCompactAndAlternate) {
  DebugNode node =
      DebugNode::record("Outer")
          .with("name", DebugNode::string("n"))
          .with("version",
                DebugNode::tuple("Triple").push(DebugNode::leaf("1")).push(DebugNode::leaf("0")))
          .with("list", DebugNode::list())
          .with("map", DebugNode::map().with("\"k\"", DebugNode::leaf("None")));
  // In compact form, items are separated by ", ", an empty list is [] and map keys are written as
  // given.
  EXPECT_EQ(node.render(),
            R"(Outer { name: "n", version: Triple(1, 0), list: [], map: {"k": None} })");
  // In the alternate form, each level is indented by four spaces and every item ends with a comma,
  // while an empty list stays [].
  EXPECT_EQ(node.render(true),
            "Outer {\n"
            "    name: \"n\",\n"
            "    version: Triple(\n"
            "        1,\n"
            "        0,\n"
            "    ),\n"
            "    list: [],\n"
            "    map: {\n"
            "        \"k\": None,\n"
            "    },\n"
            "}");
  // A record without fields renders as its bare name, with no braces.
  EXPECT_EQ(DebugNode::record("Empty").render(), "Empty");
}

}  // namespace
}  // namespace support
