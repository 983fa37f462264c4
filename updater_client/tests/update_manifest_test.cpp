/*
 * Tests the manifest JSON writer and reader and the debug formatter. Most read cases go through
 * read_back, which reads a text and writes it back, so one string comparison checks either the
 * parsed value or the error message together with its position. Three parameterised suites cover
 * optional and extra members, errors found at the manifest's own level, which are reported where
 * reading stopped, and errors inside nested members, which are reported at the manifest's closing
 * brace. The remaining tests fix the exact written form, a module size above the u32 range, and
 * the compact and alternate debug forms.
 */
#include "updater_client/src/update_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater_client {
namespace {

// The manifest read from `text`, written back, or the reader's message.
std::string read_back(std::string_view text) {
  // A failed read gives its display message and a good read gives the rewritten text; both are
  // plain strings, so an expected outcome tells them apart only by its content.
  auto manifest = manifest_from_json(text);
  if (!manifest) return manifest.error().display();
  return manifest_to_json(*manifest);
}

// A member rather than an object: it is spliced in after an opening brace or a comma.
constexpr std::string_view kFull =
    R"("full":{"host_version":[1,0,9],"package_sha256":"aa","package_size":10,"url":"u9"})";
// Members of HostUpdates with nothing in them but the full package.
const std::string kBare = std::string(kFull) + R"(,"deltas":[],"modules":{},"required_modules":[])";

// Covers a delta without a size, a module size of 4294967296 (one above the u32 maximum), a module
// name holding a quote to test escaping, and required_update set to true.
Manifest sample() {
  Manifest m;
  m.host_updates.full = {{1, 0, 9}, "aa", 10, "u9"};
  m.host_updates.deltas = {{{1, 0, 8}, "bb", std::nullopt, "u8"}, {{1, 0, 7}, "cc", 7, "u7"}};
  ModuleUpdates spell;
  spell.full = {{1, 0, 9}, 3, "dd", 4294967296ULL, "m3"};
  spell.deltas = {{{1, 0, 8}, 2, "ee", std::nullopt, "m2"}};
  m.host_updates.modules.emplace("spell", spell);
  // Inserted after "spell" yet listed first in kSampleJson, so modules are written in key order
  // ('a' before 's'), not in the order inserted.
  m.host_updates.modules.emplace("a\"b", ModuleUpdates{{{1, 0, 9}, 0, "ff", 1, "m0"}, {}});
  m.host_updates.required_modules = {"spell", "a\"b"};
  m.metadata_version = 7;
  m.required_update = true;
  return m;
}

// No white space anywhere; package members follow declaration order, an absent package_size is
// left out, the quote in a module name is written as \", and required_modules keeps the order
// given.
constexpr std::string_view kSampleJson =
    R"({"full":{"host_version":[1,0,9],"package_sha256":"aa","package_size":10,"url":"u9"},)"
    R"("deltas":[{"host_version":[1,0,8],"package_sha256":"bb","url":"u8"},)"
    R"({"host_version":[1,0,7],"package_sha256":"cc","package_size":7,"url":"u7"}],)"
    R"("modules":{"a\"b":{"full":{"host_version":[1,0,9],"module_version":0,)"
    R"("package_sha256":"ff","package_size":1,"url":"m0"},"deltas":[]},)"
    R"("spell":{"full":{"host_version":[1,0,9],"module_version":3,"package_sha256":"dd",)"
    R"("package_size":4294967296,"url":"m3"},"deltas":[{"host_version":[1,0,8],)"
    R"("module_version":2,"package_sha256":"ee","url":"m2"}]}},)"
    R"("required_modules":["spell","a\"b"],"metadata_version":7,"required_update":true})";

TEST(ManifestJson, WritesMembersInOrder) { EXPECT_EQ(manifest_to_json(sample()), kSampleJson); }

// Writing then reading must give back a value equal to the original, including the absent delta
// size and the large module size.
TEST(ManifestJson, WrittenTextReadsBackAsTheSameValue) {
  auto back = manifest_from_json(manifest_to_json(sample()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sample());
}

// An absent metadata_version is written as null, while an absent required_update and an absent
// package_size are left out entirely.
TEST(ManifestJson, AbsentOptionalsAreWrittenDifferently) {
  Manifest m;
  m.host_updates.full = {{0, 1, 2}, "aa", std::nullopt, "u"};
  EXPECT_EQ(manifest_to_json(m),
            R"({"full":{"host_version":[0,1,2],"package_sha256":"aa","url":"u"},"deltas":[],)"
            R"("modules":{},"required_modules":[],"metadata_version":null})");
  // Once set, required_update appears even when false, after metadata_version.
  m.required_update = false;
  EXPECT_EQ(manifest_to_json(m),
            R"({"full":{"host_version":[0,1,2],"package_sha256":"aa","url":"u"},"deltas":[],)"
            R"("modules":{},"required_modules":[],"metadata_version":null,)"
            R"("required_update":false})");
}

struct ReadCase {
  std::string text;
  std::string outcome;  // the manifest written back, or the message
};

class ManifestRead : public testing::TestWithParam<ReadCase> {};

// The input text is printed on failure, since the outcome alone seldom shows which case it was.
TEST_P(ManifestRead, Outcome) {
  EXPECT_EQ(read_back(GetParam().text), GetParam().outcome) << GetParam().text;
}

// What any input with only the bare members writes back as: metadata_version becomes null and
// required_update is left out.
const std::string kBareOut = "{" + kBare + R"(,"metadata_version":null})";

// Lengths of the fixed parts, so that positions read as "at the closing brace".
std::string at_column(const std::string& text) {
  // For a one-line text whose last character is the closing brace, text.size() is that brace's
  // column, since columns count from 1: "{}" has size 2 and its brace at column 2.
  return " at line 1 column " + std::to_string(text.size());
}

// The members string must begin with a comma, since it follows kBare directly.
std::string with(std::string_view members) { return "{" + kBare + std::string(members) + "}"; }

// Builds an expected message placed at the closing brace of `text`; use it only for errors
// reported there.
ReadCase fails(std::string text, std::string_view message) {
  std::string outcome = std::string(message) + at_column(text);
  return {std::move(text), std::move(outcome)};
}

// A null optional reads like an absent one; 0 and the u32 maximum 4294967295 are kept; unknown
// members, nested or not, are dropped; keys of a package may come in any order; packages and
// module updates may also be arrays in member order; leading and trailing white space is allowed.
INSTANTIATE_TEST_SUITE_P(
    Optionals, ManifestRead,
    testing::Values(
        ReadCase{with(""), kBareOut}, ReadCase{with(R"(,"required_update":null)"), kBareOut},
        ReadCase{with(R"(,"metadata_version":null)"), kBareOut},
        ReadCase{with(R"(,"required_update":false,"metadata_version":0)"),
                 "{" + kBare + R"(,"metadata_version":0,"required_update":false})"},
        ReadCase{with(R"(,"metadata_version":4294967295)"),
                 "{" + kBare + R"(,"metadata_version":4294967295})"},
        // Extra members at any level are read and dropped.
        ReadCase{with(R"(,"notes":{"a":[1,2,{"b":null}]})"), kBareOut},
        ReadCase{R"({"full":{"url":"u9","package_size":null,"package_sha256":"aa",)"
                 R"("host_version":[1,0,9],"x":1},"deltas":[],"modules":{},)"
                 R"("required_modules":[]})",
                 R"({"full":{"host_version":[1,0,9],"package_sha256":"aa","url":"u9"},)"
                 R"("deltas":[],"modules":{},"required_modules":[],"metadata_version":null})"},
        // Array forms of the packages and of a module's updates.
        ReadCase{R"({"full":[[1,0,9],"aa",4294967296,"u9"],"deltas":[[[1,0,8],"bb",null,"u8"]],)"
                 R"("modules":{"m":[[[1,0,9],3,"cc",null,"m3"],[]]},"required_modules":["m"]})",
                 R"({"full":{"host_version":[1,0,9],"package_sha256":"aa",)"
                 R"("package_size":4294967296,"url":"u9"},"deltas":[{"host_version":[1,0,8],)"
                 R"("package_sha256":"bb","url":"u8"}],"modules":{"m":{"full":{"host_version":)"
                 R"([1,0,9],"module_version":3,"package_sha256":"cc","url":"m3"},"deltas":[]}},)"
                 R"("required_modules":["m"],"metadata_version":null})"},
        // A module name given twice keeps the later value.
        ReadCase{"{" + std::string(kFull) +
                     R"(,"deltas":[],"modules":{"m":[[[1,0,9],1,"x",null,"m1"],[]],)"
                     R"("m":[[[1,0,9],2,"y",null,"m2"],[]]},"required_modules":[]})",
                 "{" + std::string(kFull) +
                     R"(,"deltas":[],"modules":{"m":{"full":{"host_version":[1,0,9],)"
                     R"("module_version":2,"package_sha256":"y","url":"m2"},"deltas":[]}},)"
                     R"("required_modules":[],"metadata_version":null})"},
        ReadCase{" \n" + with("") + "\r\n\t ", kBareOut}));

// Errors at the manifest's own level carry the position where reading stopped. In
// {"metadata_version":-1} the brace is column 1, the key columns 2 to 19, the colon 20 and "-1"
// columns 21 to 22, so the error is at 22, not at the brace in column 23. A top-level array stops
// at column 0, and {"full":true,"metadata_version":4294967296} reports the version at column 42
// before the bad full is ever read. Missing or duplicate members are only known at the end, so
// those use fails. In {"full":1,"full":2,...} the first value's type error wins over the
// duplicate.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, ManifestRead,
    testing::Values(
        ReadCase{"[" + kBare + "]",
                 "invalid type: sequence, expected struct Manifest at line 1 column 0"},
        ReadCase{"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
        fails("{" + std::string(kFull) + R"(,"deltas":[],"modules":{}})",
              "missing field `required_modules`"),
        // The value of a member is read before the next member is looked at.
        fails(R"({"full":{},"deltas":[],"modules":{}})", "missing field `host_version`"),
        fails(R"({"modules":{},"required_modules":[]})", "missing field `full`"),
        fails("{" + std::string(kFull) + "," + std::string(kFull) +
                  R"(,"deltas":[],"modules":{},"required_modules":[]})",
              "duplicate field `full`"),
        fails(R"({"full":1,"full":2,"deltas":[],"modules":{},"required_modules":[]})",
              "invalid type: integer `1`, expected struct HostUpdatePackage"),
        fails(with(R"(,"deltas":[])"), "duplicate field `deltas`"),
        // Members of the manifest itself are checked where they stand, before
        // anything set aside is read.
        ReadCase{R"({"metadata_version":-1})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        ReadCase{R"({"full":true,"metadata_version":4294967296})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
        ReadCase{R"({"metadata_version":"7"})",
                 "invalid type: string \"7\", expected u32 at line 1 column 23"},
        ReadCase{R"({"metadata_version":7.0})",
                 "invalid type: floating point `7.0`, expected u32 at line 1 column 23"},
        ReadCase{R"({"required_update":1})",
                 "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        ReadCase{R"({"metadata_version":1,"metadata_version":1})",
                 "duplicate field `metadata_version` at line 1 column 40"},
        ReadCase{R"({"required_update":true,"required_update":true})",
                 "duplicate field `required_update` at line 1 column 41"},
        ReadCase{with("") + "x",
                 "trailing characters at line 1 column " + std::to_string(with("").size() + 1)},
        ReadCase{"{" + kBare, "EOF while parsing an object at line 1 column " +
                                  std::to_string(kBare.size() + 1)}));

// Everything below the top level is read from the members set aside and
// reported at the manifest's closing brace.
INSTANTIATE_TEST_SUITE_P(
    SetAside, ManifestRead,
    testing::Values(
        fails(R"({"full":{"host_version":[1,0,9],"package_sha256":"aa"},"deltas":[],)"
              R"("modules":{},"required_modules":[]})",
              "missing field `url`"),
        fails(R"({"full":{"url":"u"},"deltas":[],"modules":{},"required_modules":[]})",
              "missing field `host_version`"),
        fails(R"({"full":{"host_version":[1,0,9],"url":"u"},"deltas":[],"modules":{},)"
              R"("required_modules":[]})",
              "missing field `package_sha256`"),
        fails(R"({"full":{"host_version":[1,0,9],"url":"u","url":"v","package_sha256":"a"},)"
              R"("deltas":[],"modules":{},"required_modules":[]})",
              "duplicate field `url`"),
        fails(R"({"full":[[1,0,9],"aa",null],"deltas":[],"modules":{},"required_modules":[]})",
              "invalid length 3, expected struct HostUpdatePackage with 4 elements"),
        fails(R"({"full":[[1,0,9],"aa",null,"u",5],"deltas":[],"modules":{},)"
              R"("required_modules":[]})",
              "invalid length 5, expected 4 elements in sequence"),
        fails(R"({"full":"aa","deltas":[],"modules":{},"required_modules":[]})",
              "invalid type: string \"aa\", expected struct HostUpdatePackage"),
        fails(R"({"full":[[1,0],"aa",null,"u"],"deltas":[],"modules":{},"required_modules":[]})",
              "invalid length 2, expected tuple struct HostVersionTriple with 3 elements"),
        fails(R"({"full":[[1,0,9],"aa",-1,"u"],"deltas":[],"modules":{},"required_modules":[]})",
              "invalid value: integer `-1`, expected u64"),
        fails(R"({"full":[[1,0,9],"aa",null,7],"deltas":[],"modules":{},"required_modules":[]})",
              "invalid type: integer `7`, expected a string"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":{},"modules":{},"required_modules":[]})",
              "invalid type: map, expected a sequence"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":[],"required_modules":[]})",
              "invalid type: sequence, expected a map"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{},"required_modules":"m"})",
              "invalid type: string \"m\", expected a sequence"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{},"required_modules":["m",1]})",
              "invalid type: integer `1`, expected a string"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":[[[1,0,9],3,"c",null,"u"]]},)"
                  R"("required_modules":[]})",
              "invalid length 1, expected struct ModuleUpdates with 2 elements"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":[[[1,0,9],3,"c",null,"u"],[],[]]},)"
                  R"("required_modules":[]})",
              "invalid length 3, expected 2 elements in sequence"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":"x"},"required_modules":[]})",
              "invalid type: string \"x\", expected struct ModuleUpdates"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"deltas":[]}},"required_modules":[]})",
              "missing field `full`"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"full":[[1,0,9],3,"c",null,"u"]}},)"
                  R"("required_modules":[]})",
              "missing field `deltas`"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"deltas":[],"deltas":[]}},)"
                  R"("required_modules":[]})",
              "duplicate field `deltas`"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"full":{"host_version":[1,0,9],)"
                  R"("module_version":4294967296,"package_sha256":"c","url":"u"},"deltas":[]}},)"
                  R"("required_modules":[]})",
              "invalid value: integer `4294967296`, expected u32"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"full":{"host_version":[1,0,9],)"
                  R"("package_sha256":"c","url":"u"},"deltas":[]}},"required_modules":[]})",
              "missing field `module_version`"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"full":[[1,0,9],3,"c",null],"deltas":[]}},)"
                  R"("required_modules":[]})",
              "invalid length 4, expected struct ModuleUpdatePackage with 5 elements"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"full":[[1,0,9],3,"c",null,"u",0],)"
                  R"("deltas":[]}},"required_modules":[]})",
              "invalid length 6, expected 5 elements in sequence"),
        fails(std::string("{") + std::string(kFull) +
                  R"(,"deltas":[],"modules":{"m":{"full":null,"deltas":[]}},)"
                  R"("required_modules":[]})",
              "invalid type: null, expected struct ModuleUpdatePackage")));

TEST(ManifestJson, ErrorsOfTheSetAsidePartAreReportedAtTheClosingBrace) {
  const std::string text =
      "{\n  \"full\": [[1, 0], \"aa\", null, \"u\"],\n  \"deltas\": [],\n  \"modules\": {},\n"
      "  \"required_modules\": []\n}";
  EXPECT_EQ(read_back(text),
            "invalid length 2, expected tuple struct HostVersionTriple with 3 elements at line 6 "
            "column 1");
}

// module_version is limited to u32, but package_size takes 4294967296 (2^32), so sizes are read as
// u64 at every level.
TEST(ManifestJson, AModuleVersionAboveU32FailsWhereAPackageSizeDoesNot) {
  const std::string module_size =
      "{" + std::string(kFull) +
      R"(,"deltas":[],"modules":{"m":{"full":{"host_version":[1,0,9],"module_version":1,)"
      R"("package_sha256":"c","package_size":4294967296,"url":"u"},"deltas":[]}},)"
      R"("required_modules":["m"]})";
  auto manifest = manifest_from_json(module_size);
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->host_updates.modules.at("m").full.package_size, 4294967296ULL);
  EXPECT_EQ(manifest->host_updates.required_modules, std::vector<std::string>{"m"});
}

// Optionals show as Some(...) or None, the version triple as a tuple, and strings quoted with
// inner quotes backslash-escaped; the first form shows empty deltas, modules and required_modules
// as [] and {}.
TEST(ManifestDebug, CompactForm) {
  Manifest m;
  m.host_updates.full = {{1, 0, 9}, "ab", 1048576, "https://h/p"};
  m.metadata_version = 7;
  EXPECT_EQ(debug_string(m),
            "Manifest { host_updates: HostUpdates { full: HostUpdatePackage { host_version: "
            "HostVersionTriple(1, 0, 9), package_sha256: \"ab\", package_size: Some(1048576), "
            "url: \"https://h/p\" }, deltas: [], modules: {}, required_modules: [] }, "
            "metadata_version: Some(7), required_update: None }");

  // The quote in the module name appears escaped both as a map key and inside required_modules.
  m.host_updates.modules.emplace("sp\"ell",
                                 ModuleUpdates{{{1, 0, 9}, 3, "cd", std::nullopt, "m"}, {}});
  m.host_updates.required_modules = {"sp\"ell"};
  m.host_updates.deltas = {{{1, 0, 8}, "ef", std::nullopt, "d"}};
  m.required_update = false;
  EXPECT_EQ(debug_string(m),
            "Manifest { host_updates: HostUpdates { full: HostUpdatePackage { host_version: "
            "HostVersionTriple(1, 0, 9), package_sha256: \"ab\", package_size: Some(1048576), "
            "url: \"https://h/p\" }, deltas: [HostUpdatePackage { host_version: "
            "HostVersionTriple(1, 0, 8), package_sha256: \"ef\", package_size: None, url: \"d\" "
            "}], modules: {\"sp\\\"ell\": ModuleUpdates { full: ModuleUpdatePackage { "
            "host_version: HostVersionTriple(1, 0, 9), module_version: 3, package_sha256: \"cd\", "
            "package_size: None, url: \"m\" }, deltas: [] }}, required_modules: [\"sp\\\"ell\"] "
            "}, metadata_version: Some(7), required_update: Some(false) }");
}

// With the alternate flag set, each member and each tuple item goes on its own line, indented four
// spaces per level, with a trailing comma after every item including the last.
TEST(ManifestDebug, AlternateForm) {
  ModuleUpdates updates{{{1, 0, 9}, 3, "cd", 5, "m"}, {}};
  EXPECT_EQ(debug_string(updates, true),
            "ModuleUpdates {\n"
            "    full: ModuleUpdatePackage {\n"
            "        host_version: HostVersionTriple(\n"
            "            1,\n"
            "            0,\n"
            "            9,\n"
            "        ),\n"
            "        module_version: 3,\n"
            "        package_sha256: \"cd\",\n"
            "        package_size: Some(\n"
            "            5,\n"
            "        ),\n"
            "        url: \"m\",\n"
            "    },\n"
            "    deltas: [],\n"
            "}");
}

}  // namespace
}  // namespace updater_client
