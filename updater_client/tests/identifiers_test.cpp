/*
 * Tests the identifier types: release channel parsing, text forms and variant names, host keys,
 * ordering and printing of version triples, their JSON form and debug strings. read_back reads a
 * value from text and writes it again. A case's expected outcome is therefore either the value in
 * its single written form or the reader's message. Read errors from text carry a line and column;
 * errors read from a parsed value carry none. Each column in the expected messages can be checked
 * by counting characters in the case's text.
 */
#include "updater_client/src/identifiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater_client {
namespace {

namespace json = support::json;

// The value read from `text`, written back as JSON, or the reader's message.
template <class T>
std::string read_back(std::string_view text) {
  T value{};
  // The whole text goes through read_text, so trailing input after the value is reported as an
  // error too.
  auto done = json::read_text(text, [&](json::Deserializer& in) { return read_json(in, value); });
  // On failure the display text, position included, stands in place of the JSON.
  if (!done) return done.error().display();
  std::string out;
  json::Writer writer(out);
  write_json(writer, value);
  return out;
}

template <class T>
std::string write(const T& value) {
  std::string out;
  json::Writer writer(out);
  write_json(writer, value);
  return out;
}

const HostIdentifier kStavikLinux{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX,
                                  Arch::X64};
const HostVersionIdentifier kVersion{kStavikLinux, {1, 0, 9}};

TEST(ReleaseChannel, ParsesExactlyTheFourTexts) {
  // Only the four lowercase texts parse.
  EXPECT_EQ(parse_release_channel("mardelle"), ReleaseChannel::MARDELLE);
  EXPECT_EQ(parse_release_channel("kestrin"), ReleaseChannel::KESTRIN);
  EXPECT_EQ(parse_release_channel("ovrin"), ReleaseChannel::OVRIN);
  EXPECT_EQ(parse_release_channel("stavik"), ReleaseChannel::STAVIK);
  // Other capitalization, surrounding whitespace, a trailing newline, the empty text and a prefix
  // all fail.
  for (std::string_view text : {"Stavik", "STAVIK", " stavik", "stavik\n", "", "stavi"}) {
    auto parsed = parse_release_channel(text);
    ASSERT_FALSE(parsed) << text;
    // The parse error carries no data, so each failure compares equal to a default-made one.
    EXPECT_EQ(parsed.error(), ReleaseChannelParseError{});
  }
}

TEST(ReleaseChannel, ParseErrorTexts) {
  const ReleaseChannelParseError error;
  // display, debug and debug_string all give the bare type name.
  EXPECT_EQ(error.display(), "ReleaseChannelParseError");
  EXPECT_EQ(error.debug(), "ReleaseChannelParseError");
  EXPECT_EQ(debug_string(error), "ReleaseChannelParseError");
}

TEST(Identifiers, HostKeyUsesTheTextForms) {
  // host_key joins "host" and the text forms of name, release channel, platform and arch with
  // slashes.
  EXPECT_EQ(host_key({HostName::APP, ReleaseChannel::OVRIN, Platform::WIN, Arch::ARM64}),
            "host/app/ovrin/win/arm64");
  EXPECT_EQ(host_key(kStavikLinux), "host/app/stavik/linux/x64");
  EXPECT_EQ(host_key({HostName::APP, ReleaseChannel::MARDELLE, Platform::OSX, Arch::UNIVERSAL}),
            "host/app/mardelle/osx/universal");
}

TEST(Identifiers, TextFormsAndVariantNames) {
  // text_form gives the lowercase spelling, while variant_name keeps the enumerator's own
  // capitalization.
  EXPECT_EQ(text_form(Arch::ARMv7), "armv7");
  EXPECT_EQ(variant_name(Arch::ARMv7), "ARMv7");
  EXPECT_EQ(text_form(Arch::ARMv8), "armv8");
  EXPECT_EQ(variant_name(Arch::ARMv8), "ARMv8");
  EXPECT_EQ(text_form(ReleaseChannel::KESTRIN), "kestrin");
  EXPECT_EQ(variant_name(Platform::OSX), "OSX");
  EXPECT_EQ(text_form(HostName::APP), "app");
}

TEST(HostVersionTriple, DisplayAndDiagnosticForm) {
  const HostVersionTriple v{0, 12, 305};
  // to_string and the fmt formatter give the dotted form; debug_string gives a tuple-style form.
  EXPECT_EQ(to_string(v), "0.12.305");
  EXPECT_EQ(fmt::format("app-{}", v), "app-0.12.305");
  EXPECT_EQ(debug_string(v), "HostVersionTriple(0, 12, 305)");
  // The largest u32 prints in full.
  EXPECT_EQ(to_string({4294967295u, 0, 1}), "4294967295.0.1");
}

TEST(HostVersionTriple, OrdersNumberByNumber) {
  // Compares numbers, not text: 1.10.0 is greater than 1.9.5 because minor 10 > 9, even though
  // "10" sorts before "9" as text.
  EXPECT_GT((HostVersionTriple{1, 10, 0}), (HostVersionTriple{1, 9, 5}));
  EXPECT_GT((HostVersionTriple{2, 0, 0}), (HostVersionTriple{1, 99, 99}));
  EXPECT_LT((HostVersionTriple{1, 0, 8}), (HostVersionTriple{1, 0, 9}));
  EXPECT_GT((HostVersionTriple{0, 0, 4294967295u}), (HostVersionTriple{0, 0, 1}));
  EXPECT_EQ((HostVersionTriple{1, 0, 9}), (HostVersionTriple{1, 0, 9}));
}

TEST(IdentifiersJson, WrittenForms) {
  // The fields are written in one fixed order: name, release_channel, platform, arch.
  EXPECT_EQ(write(kStavikLinux),
            R"({"name":"app","release_channel":"stavik","platform":"linux","arch":"x64"})");
  // A triple is written as a three-element array.
  EXPECT_EQ(write(HostVersionTriple{1, 0, 9}), "[1,0,9]");
  const std::string host =
      R"({"host":{"name":"app","release_channel":"stavik","platform":"linux","arch":"x64"},)"
      R"("version":[1,0,9]})";
  EXPECT_EQ(write(kVersion), host);
  const ModuleIdentifier module{kVersion, "spell\"check\n"};
  // The quote and the newline in the module name are written escaped.
  EXPECT_EQ(write(module), R"({"host_version":)" + host + R"(,"name":"spell\"check\n"})");
  EXPECT_EQ(write(ModuleVersionIdentifier{module, 3}),
            R"({"module":{"host_version":)" + host + R"(,"name":"spell\"check\n"},"version":3})");
  // An enumeration alone is written as its quoted text form.
  EXPECT_EQ(write(Arch::UNIVERSAL), R"("universal")");
}

TEST(IdentifiersJson, WrittenFormsReadBack) {
  // Non-ASCII text, a backslash, the control character U+0001 and the largest u32 all survive
  // writing and reading back.
  const ModuleVersionIdentifier module{{kVersion, "ün\\ico\u0001de"}, 4294967295u};
  ModuleVersionIdentifier back;
  auto done =
      json::read_text(write(module), [&](json::Deserializer& in) { return read_json(in, back); });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(back, module);
}

struct ReadCase {
  std::string_view text;
  // Compared against the single string that read_back gives.
  std::string_view outcome;  // the value written back, or the message
};

class HostIdentifierRead : public testing::TestWithParam<ReadCase> {};

TEST_P(HostIdentifierRead, Outcome) {
  EXPECT_EQ(read_back<HostIdentifier>(GetParam().text), GetParam().outcome) << GetParam().text;
}

constexpr std::string_view kStavikLinuxJson =
    R"({"name":"app","release_channel":"stavik","platform":"linux","arch":"x64"})";

// Fields may come in any order with extra fields ignored, and whitespace is skipped. A
// four-element array is read positionally. name, release_channel and platform also accept a
// one-key map with a null value, but arch does not. Column example: in the case without arch the
// text is 60 characters long, and the missing field is reported at its closing brace, column 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostIdentifierRead,
    testing::Values(
        ReadCase{R"({"arch":"x64","platform":"linux","release_channel":"stavik","name":"app",)"
                 R"("extra":[1,{"a":2}]})",
                 kStavikLinuxJson},
        ReadCase{" {\n\t\"name\" : \"app\" ,\r\n \"release_channel\":\"stavik\", "
                 "\"platform\":\"linux\",\"arch\":\"x64\" } ",
                 kStavikLinuxJson},
        ReadCase{R"(["app","stavik","linux","x64"])", kStavikLinuxJson},
        ReadCase{R"(["app","stavik","linux"])",
                 "invalid length 3, expected struct HostIdentifier with 4 elements at line 1 "
                 "column 24"},
        ReadCase{R"([])",
                 "invalid length 0, expected struct HostIdentifier with 4 elements at line 1 "
                 "column 2"},
        ReadCase{R"(["app","stavik","linux","x64","x"])",
                 "trailing characters at line 1 column 31"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":{"linux":null},)"
                 R"("arch":"x64"})",
                 kStavikLinuxJson},
        ReadCase{R"({"name":{"app":null},"release_channel":{"stavik":null},"platform":"linux",)"
                 R"("arch":"x64"})",
                 kStavikLinuxJson},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":"linux",)"
                 R"("arch":{"x64":null}})",
                 "invalid type: map, expected one of x86, x64, armv7, armv8, arm64, or universal "
                 "at line 1 column 67"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":"linux","arch":"X64"})",
                 "invalid value: string \"X64\", expected one of x86, x64, armv7, armv8, arm64, "
                 "or universal at line 1 column 72"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":"linux","arch":64})",
                 "invalid type: integer `64`, expected one of x86, x64, armv7, armv8, arm64, or "
                 "universal at line 1 column 69"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":"Linux","arch":"x64"})",
                 "unknown variant `Linux`, expected one of `win`, `osx`, `linux` at line 1 "
                 "column 59"},
        ReadCase{R"({"name":"App","release_channel":"stavik","platform":"linux","arch":"x64"})",
                 "unknown variant `App`, expected `app` at line 1 column 13"},
        ReadCase{R"({"name":"app","release_channel":"Stavik","platform":"linux","arch":"x64"})",
                 "unknown variant `Stavik`, expected one of `mardelle`, `kestrin`, `ovrin`, "
                 "`stavik` at line 1 column 40"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":{"linux":1},)"
                 R"("arch":"x64"})",
                 "invalid type: integer `1`, expected unit at line 1 column 62"},
        ReadCase{R"({"name":"app","release_channel":"stavik",)"
                 R"("platform":{"linux":null,"win":null},"arch":"x64"})",
                 "expected value at line 1 column 65"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":5,"arch":"x64"})",
                 "expected value at line 1 column 53"},
        ReadCase{R"({"name":"app","release_channel":"stavik","platform":"linux"})",
                 "missing field `arch` at line 1 column 60"},
        ReadCase{R"({"name":"app","name":"app","release_channel":"stavik","platform":"linux",)"
                 R"("arch":"x64"})",
                 "duplicate field `name` at line 1 column 20"},
        ReadCase{R"(5)",
                 "invalid type: integer `5`, expected struct HostIdentifier at line 1 "
                 "column 1"},
        ReadCase{R"("app")",
                 "invalid type: string \"app\", expected struct HostIdentifier at line 1 column "
                 "5"},
        ReadCase{R"({"name":"app")", "EOF while parsing an object at line 1 column 13"}));

// Triples: any u32 reads, while a negative number, 2^32, floats (even integral ones such as 9e0,
// shown as 9.0), strings, maps and null are all refused.
class TripleRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TripleRead, Outcome) {
  // Each case's text is read as a triple and the outcome compared.
  EXPECT_EQ(read_back<HostVersionTriple>(GetParam().text), GetParam().outcome) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TripleRead,
    testing::Values(
        ReadCase{"[1,0,4294967295]", "[1,0,4294967295]"}, ReadCase{" [ 1 , 10 , 0 ] ", "[1,10,0]"},
        ReadCase{"[1,0]",
                 "invalid length 2, expected tuple struct HostVersionTriple with 3 elements at "
                 "line 1 column 5"},
        ReadCase{"[1,0,9,0]", "trailing characters at line 1 column 8"},
        ReadCase{"[1,0,-1]", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        ReadCase{"[1,0,4294967296]",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        ReadCase{"[1,0,9.0]",
                 "invalid type: floating point `9.0`, expected u32 at line 1 column 8"},
        ReadCase{"[1,0,9e0]",
                 "invalid type: floating point `9.0`, expected u32 at line 1 column 8"},
        ReadCase{R"({"0":1})",
                 "invalid type: map, expected tuple struct HostVersionTriple at line 1 column 0"},
        ReadCase{R"("1.0.9")",
                 "invalid type: string \"1.0.9\", expected tuple struct HostVersionTriple at "
                 "line 1 column 7"},
        ReadCase{"null",
                 "invalid type: null, expected tuple struct HostVersionTriple at line 1 column 4"},
        ReadCase{R"([1,0,"9"])", "invalid type: string \"9\", expected u32 at line 1 column 8"}));

// Each nesting level is written as an object and read from an object in any field order or from a
// positional array. For the one-element array around the host, kStavikLinuxJson is 73 characters,
// so "[" + host + "]" ends at column 75. The version record adds 27 characters to reach 100, so
// its bracketed form ends at 102; the module record reaches 132, so its bracketed form ends at
// 134.
TEST(IdentifiersJson, NestedRecordsAndArrayForms) {
  const std::string host = std::string(kStavikLinuxJson);
  const std::string version = R"({"host":)" + host + R"(,"version":[1,0,9]})";
  const std::string module = R"({"host_version":)" + version + R"(,"name":"spell"})";
  const std::string written = R"({"module":)" + module + R"(,"version":3})";

  EXPECT_EQ(read_back<ModuleVersionIdentifier>(written), written);
  EXPECT_EQ(read_back<ModuleVersionIdentifier>(
                R"([[[["app","stavik","linux","x64"],[1,0,9]],"spell"],3])"),
            written);
  EXPECT_EQ(read_back<ModuleVersionIdentifier>(R"({"version":3,"module":)" + module + "}"),
            written);
  EXPECT_EQ(read_back<HostVersionIdentifier>(R"([)" + host + "]"),
            "invalid length 1, expected struct HostVersionIdentifier with 2 elements at line 1 "
            "column 75");
  EXPECT_EQ(read_back<ModuleIdentifier>(R"([)" + version + "]"),
            "invalid length 1, expected struct ModuleIdentifier with 2 elements at line 1 column "
            "102");
  EXPECT_EQ(read_back<ModuleVersionIdentifier>(R"([)" + module + "]"),
            "invalid length 1, expected struct ModuleVersionIdentifier with 2 elements at line 1 "
            "column 134");
  EXPECT_EQ(read_back<HostVersionIdentifier>("true"),
            "invalid type: boolean `true`, expected struct HostVersionIdentifier at line 1 column "
            "4");
  EXPECT_EQ(read_back<ModuleIdentifier>("1.5"),
            "invalid type: floating point `1.5`, expected struct ModuleIdentifier at line 1 column "
            "3");
  EXPECT_EQ(read_back<ModuleVersionIdentifier>("null"),
            "invalid type: null, expected struct ModuleVersionIdentifier at line 1 column 4");
  // The module record ends at column 142, ",\"version\":" brings it to 153, and "-3" ends at 155.
  EXPECT_EQ(read_back<ModuleVersionIdentifier>(R"({"module":)" + module + R"(,"version":-3})"),
            "invalid value: integer `-3`, expected u32 at line 1 column 155");
  // The name is read from the text after the version record, and a number there is refused as
  // "expected a string".
  EXPECT_EQ(read_back<ModuleIdentifier>(R"({"host_version":)" + version + R"(,"name":7})"),
            "invalid type: integer `7`, expected a string at line 1 column 125");
}

TEST(IdentifiersJson, ReadThroughAValue) {
  // Records set aside and read later carry no position of their own.
  auto value = json::parse("[1,0,9,0]");
  ASSERT_TRUE(value);
  HostVersionTriple triple;
  // A value deserializer reads from the parsed tree, so its messages have no line or column, and
  // its length error words the count differently.
  auto in = json::value_deserializer(*value);
  auto done = read_json(*in, triple);
  ASSERT_FALSE(done);
  // Four elements are refused for a three-element triple.
  EXPECT_EQ(done.error().display(), "invalid length 4, expected 3 elements in sequence");

  auto arch = json::parse(R"({"x64":null})");
  ASSERT_TRUE(arch);
  Arch out;
  auto arch_in = json::value_deserializer(*arch);
  auto arch_done = read_json(*arch_in, out);
  ASSERT_FALSE(arch_done);
  // Arch read from a parsed value still refuses the one-key map form.
  EXPECT_EQ(arch_done.error().display(),
            "invalid type: map, expected one of x86, x64, armv7, armv8, arm64, or universal");
}

TEST(IdentifiersDebug, RecordForms) {
  // Records print struct-style with field names, and enumerators print under their variant names.
  EXPECT_EQ(debug_string(kVersion),
            "HostVersionIdentifier { host: HostIdentifier { name: APP, release_channel: STAVIK, "
            "platform: LINUX, arch: X64 }, version: HostVersionTriple(1, 0, 9) }");
  EXPECT_EQ(
      debug_string(ModuleHostVersionPair{{1, 0, 9}, 3}),
      "ModuleHostVersionPair { host_version: HostVersionTriple(1, 0, 9), module_version: 3 }");
  const std::string version = debug_string(kVersion);
  const HostTaskIdentifier delta{kVersion, HostVersionTriple{1, 0, 8}, "ab12", "https://x/a\"b"};
  // Optional fields print as Some(...) or None, and strings print quoted with their quotes
  // escaped.
  EXPECT_EQ(debug_string(delta), "HostTaskIdentifier { version: " + version +
                                     ", from_version: Some(HostVersionTriple(1, 0, 8)), "
                                     "package_sha256: \"ab12\", url: \"https://x/a\\\"b\" }");
  const ModuleVersionIdentifier module{{kVersion, "spell\ncheck"}, 3};
  // The newline in the name prints as the escape \n.
  EXPECT_EQ(debug_string(module),
            "ModuleVersionIdentifier { module: ModuleIdentifier { "
            "host_version: " +
                version + ", name: \"spell\\ncheck\" }, version: 3 }");
  EXPECT_EQ(debug_string(ModuleTaskIdentifier{module, std::nullopt, "cd", "u"}),
            "ModuleTaskIdentifier { version: " + debug_string(module) +
                ", from_version: None, package_sha256: \"cd\", url: \"u\" }");
  EXPECT_EQ(debug_string(ModuleTaskIdentifier{module, ModuleHostVersionPair{{1, 0, 8}, 2}, "", ""}),
            "ModuleTaskIdentifier { version: " + debug_string(module) +
                ", from_version: Some(ModuleHostVersionPair { host_version: HostVersionTriple(1, "
                "0, 8), module_version: 2 }), package_sha256: \"\", url: \"\" }");
}

TEST(IdentifiersDebug, EnumerationsAndAlternateForm) {
  EXPECT_EQ(debug_string(Arch::ARMv7), "ARMv7");
  EXPECT_EQ(debug_string(ReleaseChannel::MARDELLE), "MARDELLE");
  // The alternate form puts each field on its own line with four spaces of indent and a trailing
  // comma.
  EXPECT_EQ(debug_string(kStavikLinux, true),
            "HostIdentifier {\n"
            "    name: APP,\n"
            "    release_channel: STAVIK,\n"
            "    platform: LINUX,\n"
            "    arch: X64,\n"
            "}");
  EXPECT_EQ(debug_string(HostVersionTriple{1, 0, 9}, true),
            "HostVersionTriple(\n    1,\n    0,\n    9,\n)");
}

}  // namespace
}  // namespace updater_client
