/*
 * Tests the JSON form of a manifest, which holds a version number and a map from path to entry.
 * The package reader `deserialize_manifest` is fed texts through a `MemoryReader`. Each result
 * becomes one string: the manifest rewritten in its stored form, or the error's display text with
 * line and column. The member reader `read_distro_manifest` is checked inside an outer record and
 * from a parsed value tree, where null gives an absent manifest. The exact bytes from
 * `write_distro_manifest_json` are also checked. `stored_value` is the shared step that turns any
 * manifest back into text for comparison.
 */
#include "delta_update/src/lib/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace delta_update {
namespace {

namespace json = support::json;

// The stored form of a manifest's value (the member's key left out).
std::string stored_value(const std::optional<Manifest>& manifest) {
  // The writer always emits the member as `"distro_manifest":<value>` inside the surrounding
  // object, so the value is cut out of that wrapper; for `std::nullopt` the whole output is
  // `{"distro_manifest":null}` and the result is `null`.
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  write_distro_manifest_json(writer, manifest);
  writer.end_object();
  const std::string_view prefix = R"({"distro_manifest":)";
  // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
  // returning void; a mismatch still falls through to the substr below.
  EXPECT_TRUE(out.starts_with(prefix)) << out;
  // Drops the 19-character prefix and the final closing brace, leaving only the value.
  return out.substr(prefix.size(), out.size() - prefix.size() - 1);
}

// What the package reader makes of a text: the manifest in its stored form
// or the error's display text.
std::string package_outcome(std::string_view text) {
  // Folds success and failure into one string so each table row needs only one expected column.
  support::MemoryReader reader(text);
  auto manifest = deserialize_manifest(reader);
  // `display()` gives the message followed by "at line L column C", the form used throughout the
  // table.
  if (!manifest) return manifest.error().display();
  return stored_value(*manifest);
}

// One table row: the text given to the package reader and either its stored form or the expected
// error text.
struct Case {
  std::string_view input;
  std::string_view outcome;
};

// Most cases share this beginning; the files object starts at column 31.
#define FILES R"({"manifest_version":1,"files":)"

// Fields may come in any order, unknown fields such as "comment" or "x" are skipped, and
// `[version, files]` is accepted in place of the object. A missing field is reported at the
// closing brace: `{"manifest_version":1234}` is 25 characters, so column 25. Keys in files are
// written in byte order and a repeated key keeps its last value. `{"Deleted":null}` is written
// back as the bare string. 2^64 parses as a floating point and is refused as a u64. Patch fields
// always come out as src_hash, delta_hash, hash, length.
const Case kManifestCases[] = {
    // The record itself.
    {R"({"manifest_version":3,"files":{}})", R"({"manifest_version":3,"files":{}})"},
    {R"({"files":{},"manifest_version":3,"comment":[1,2]})",
     R"({"manifest_version":3,"files":{}})"},
    {" \n{\"manifest_version\" : 3 ,\n \"files\" : { } }\n\t ",
     R"({"manifest_version":3,"files":{}})"},
    {R"([7,{}])", R"({"manifest_version":7,"files":{}})"},
    {R"({"manifest_version":1,"manifest_version":1,"files":{}})",
     "duplicate field `manifest_version` at line 1 column 40"},
    {R"({"files":{},"manifest_version":1,"files":{}})",
     "duplicate field `files` at line 1 column 40"},
    {R"({"manifest_version":1234})", "missing field `files` at line 1 column 25"},
    {R"({"files":{}})", "missing field `manifest_version` at line 1 column 12"},
    {R"({})", "missing field `manifest_version` at line 1 column 2"},
    {R"([])", "invalid length 0, expected struct Manifest with 2 elements at line 1 column 2"},
    {R"([7])", "invalid length 1, expected struct Manifest with 2 elements at line 1 column 3"},
    {R"([7,{},1])", "trailing characters at line 1 column 7"},
    {R"(null)", "invalid type: null, expected struct Manifest at line 1 column 4"},
    {R"("x")", R"(invalid type: string "x", expected struct Manifest at line 1 column 3)"},
    {R"(5)", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
    {R"({"manifest_version":1,"files":{}} x)", "trailing characters at line 1 column 35"},
    {R"({"manifest_version":1,"files":{})", "EOF while parsing an object at line 1 column 32"},
    {"", "EOF while parsing a value at line 1 column 0"},
    // manifest_version
    {R"({"manifest_version":4294967295,"files":{}})",
     R"({"manifest_version":4294967295,"files":{}})"},
    {R"({"manifest_version":4294967296,"files":{}})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
    {R"({"manifest_version":-1,"files":{}})",
     "invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {R"({"manifest_version":1.0,"files":{}})",
     "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
    {R"({"manifest_version":1e2,"files":{}})",
     "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
    {R"({"manifest_version":"3","files":{}})",
     R"(invalid type: string "3", expected u32 at line 1 column 23)"},
    // files
    {FILES "[]}", "invalid type: sequence, expected a map at line 1 column 30"},
    {FILES "null}", "invalid type: null, expected a map at line 1 column 34"},
    {FILES R"({"b":"Deleted","a/b":"Deleted","a-b":"Deleted","A":"Deleted","":"Deleted"}})",
     R"({"manifest_version":1,"files":{"":"Deleted","A":"Deleted","a-b":"Deleted","a/b":"Deleted","b":"Deleted"}})"},
    {FILES R"({"a":"Deleted","a":{"Link":"t"}}})",
     R"({"manifest_version":1,"files":{"a":{"Link":"t"}}})"},
    // entries
    {FILES R"({"a":{"Deleted":null}}})", R"({"manifest_version":1,"files":{"a":"Deleted"}})"},
    {FILES R"({"a":{"Deleted":{}}}})", "invalid type: map, expected unit at line 1 column 46"},
    {FILES R"({"a":{"Deleted":1}}})",
     "invalid type: integer `1`, expected unit at line 1 column 47"},
    {FILES R"({"a":"Foo"}})",
     "unknown variant `Foo`, expected one of `Deleted`, `New`, `Existing`, `Zucchini`, `Bsdiff`, "
     "`Link` at line 1 column 40"},
    {FILES R"({"a":{"Foo":1}}})",
     "unknown variant `Foo`, expected one of `Deleted`, `New`, `Existing`, `Zucchini`, `Bsdiff`, "
     "`Link` at line 1 column 41"},
    {FILES R"({"a":"deleted"}})",
     "unknown variant `deleted`, expected one of `Deleted`, `New`, `Existing`, `Zucchini`, "
     "`Bsdiff`, `Link` at line 1 column 44"},
    {FILES R"({"a":"New"}})",
     "invalid type: unit variant, expected newtype variant at line 1 column 41"},
    {FILES R"({"a":"Link","b":"Deleted"}})",
     "invalid type: unit variant, expected newtype variant at line 1 column 41"},
    {FILES R"({"a":{"New":{"Sha256":"ab"},"Existing":{"Sha256":"ab"}}}})",
     "expected value at line 1 column 57"},
    {FILES R"({"a":5}})", "expected value at line 1 column 36"},
    {FILES R"({"a":[]}})", "expected value at line 1 column 36"},
    {FILES R"({"a":{"Link":"../t"}}})", R"({"manifest_version":1,"files":{"a":{"Link":"../t"}}})"},
    {FILES R"({"a":{"Link":5}}})",
     "invalid type: integer `5`, expected a string at line 1 column 44"},
    // FileHash
    {FILES R"({"a":{"New":{"Sha256":"ABCDEF"}},"b":{"Existing":{"Sha256":""}}}})",
     R"({"manifest_version":1,"files":{"a":{"New":{"Sha256":"ABCDEF"}},"b":{"Existing":{"Sha256":""}}}})"},
    {FILES R"({"a":{"New":"Sha256"}}})",
     "invalid type: unit variant, expected newtype variant at line 1 column 51"},
    {FILES R"({"a":{"New":{"Foo":"ab"}}}})",
     "unknown variant `Foo`, expected `Sha256` at line 1 column 48"},
    {FILES R"({"a":{"New":{"Sha256":5}}}})",
     "invalid type: integer `5`, expected a string at line 1 column 53"},
    {FILES R"({"a":{"New":{"Sha256":"ab","x":1}}}})", "expected value at line 1 column 56"},
    {FILES R"({"a":{"New":5}}})", "expected value at line 1 column 43"},
    // ManifestPatch
    {FILES
     R"({"a":{"Bsdiff":{"length":5,"x":[{}],"hash":{"Sha256":"h"},"delta_hash":{"Sha256":"d"},"src_hash":{"Sha256":"s"}}}}})",
     R"({"manifest_version":1,"files":{"a":{"Bsdiff":{"src_hash":{"Sha256":"s"},"delta_hash":{"Sha256":"d"},"hash":{"Sha256":"h"},"length":5}}}})"},
    {FILES
     R"({"a":{"Zucchini":[{"Sha256":"s"},{"Sha256":"d"},{"Sha256":"h"},18446744073709551615]}}})",
     R"({"manifest_version":1,"files":{"a":{"Zucchini":{"src_hash":{"Sha256":"s"},"delta_hash":{"Sha256":"d"},"hash":{"Sha256":"h"},"length":18446744073709551615}}}})"},
    {FILES R"({"a":{"Zucchini":{"src_hash":{"Sha256":"s"},"hash":{"Sha256":"h"}}}}})",
     "missing field `delta_hash` at line 1 column 96"},
    {FILES
     R"({"a":{"Zucchini":{"src_hash":{"Sha256":"s"},"delta_hash":{"Sha256":"d"},"hash":{"Sha256":"h"}}}}})",
     "missing field `length` at line 1 column 124"},
    {FILES R"({"a":{"Bsdiff":{"hash":{"Sha256":"h"},"hash":{"Sha256":"h"}}}}})",
     "duplicate field `hash` at line 1 column 74"},
    {FILES R"({"a":{"Bsdiff":[{"Sha256":"s"}]}}})",
     "invalid length 1, expected struct ManifestPatch with 4 elements at line 1 column 61"},
    {FILES R"({"a":{"Bsdiff":"x"}}})",
     R"(invalid type: string "x", expected struct ManifestPatch at line 1 column 48)"},
    {FILES R"({"a":{"Bsdiff":[{"Sha256":"s"},{"Sha256":"d"},{"Sha256":"h"},-1]}}})",
     "invalid value: integer `-1`, expected u64 at line 1 column 93"},
    {FILES
     R"({"a":{"Bsdiff":[{"Sha256":"s"},{"Sha256":"d"},{"Sha256":"h"},18446744073709551616]}}})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 111"},
};

#undef FILES

// Every row runs through the same reader. The input is streamed to the failure message so a
// mismatch names its row.
TEST(ManifestReader, AcceptedFormsAndMessages) {
  for (const auto& c : kManifestCases) {
    EXPECT_EQ(package_outcome(c.input), c.outcome) << "input: " << c.input;
  }
}

// Checks the in-memory values directly, not just the text they write back to.
TEST(ManifestReader, KeepsTheEntriesAsRead) {
  support::MemoryReader reader(
      R"({"manifest_version":9,"files":{"bin/tool":{"New":{"Sha256":"AB"}},)"
      R"("lib/x.so":{"Bsdiff":{"src_hash":{"Sha256":"s"},"delta_hash":{"Sha256":"d"},)"
      R"("hash":{"Sha256":"h"},"length":12}},"gone":"Deleted","ln":{"Link":"bin/tool"}}})");
  auto manifest = deserialize_manifest(reader);
  // On failure the display text is shown, and the test stops before `files` is touched.
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->manifest_version, 9u);
  ASSERT_EQ(manifest->files.size(), 4u);
  // Compares both the variant held and its hash, so a different variant with the same hash would
  // fail.
  EXPECT_EQ(manifest->files.at("bin/tool"),
            ManifestEntry{ManifestEntry::New{FileHash::sha256("AB")}});
  const ManifestPatch patch{FileHash::sha256("s"), FileHash::sha256("d"), FileHash::sha256("h"),
                            12};
  EXPECT_EQ(manifest->files.at("lib/x.so"), ManifestEntry{ManifestEntry::Bsdiff{patch}});
  // A `Deleted` entry carries no payload, so only its variant is checked.
  EXPECT_TRUE(manifest->files.at("gone").is<ManifestEntry::Deleted>());
  EXPECT_EQ(manifest->files.at("ln").get_if<ManifestEntry::Link>()->target, "bin/tool");
}

// A stream whose every read fails with InvalidData, so the reader never sees a single byte.
class FailingReader final : public support::ByteReader {
 public:
  // Both arguments are ignored; nothing is ever written to the buffer.
  support::Result<std::size_t, support::IoError> read(char*, std::size_t) override {
    return support::fail(
        support::IoError::custom(support::IoErrorKind::InvalidData, "Invalid Data"));
  }
};

// The stream's failure does not come back as a separate I/O error; it arrives as the reader's own
// error type.
TEST(ManifestReader, ReadErrorOfTheStreamIsAJsonError) {
  FailingReader reader;
  auto manifest = deserialize_manifest(reader);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().debug(), R"(Error("Invalid Data", line: 0, column: 0))");
}

// Reads the stored member from the record {"distro_manifest": <text>}.
std::string stored_outcome(std::string_view value) {
  // Wraps the value as the only member of an outer record. Error columns therefore count from the
  // record's start, 19 characters before the value.
  const std::string record = std::string(R"({"distro_manifest":)") + std::string(value) + "}";
  // One-field record spec named "Host". The callback below receives a field index and a
  // deserializer for that field's value, and the index is ignored because there is only one field.
  static constexpr json::FieldSpec kFields[] = {{"distro_manifest"}};
  static constexpr json::RecordSpec kRecord{"Host", kFields};
  std::optional<Manifest> manifest;
  // `manifest` is only set when the member was read and not null, so the optional also tells
  // whether a manifest was present.
  auto done = json::read_text(record, [&](json::Deserializer& de) {
    return de.read_record(kRecord, [&](std::size_t, json::Deserializer& v) -> json::JResult<void> {
      auto read = read_distro_manifest(v);
      // Passing the member's error on makes `read_text` fail with it, so its display text is
      // returned below.
      if (!read) return support::fail(std::move(read.error()));
      manifest = std::move(*read);
      return {};
    });
  });
  if (!done) return done.error().display();
  // Null for the member leaves `manifest` empty, which is reported as "absent" rather than "null".
  return manifest ? stored_value(manifest) : "absent";
}

TEST(StoredManifestReader, NullIsAnAbsentManifest) {
  // A null member is not an error; it reads as an empty optional.
  EXPECT_EQ(stored_outcome("null"), "absent");
  EXPECT_EQ(stored_outcome(R"({"manifest_version":2,"files":{"a":"Deleted"}})"),
            R"({"manifest_version":2,"files":{"a":"Deleted"}})");
  // The value is 22 characters after the 19-character prefix, so its closing brace, where the
  // missing field is reported, sits at column 41.
  EXPECT_EQ(stored_outcome(R"({"manifest_version":2})"),
            "missing field `files` at line 1 column 41");
  // Column 23 is 19 plus the 4 characters of `true`, the last character of the refused value.
  EXPECT_EQ(stored_outcome("true"),
            "invalid type: boolean `true`, expected struct Manifest at line 1 column 23");
}

// The same member reader also works on a value parsed in advance. Here `files` comes before
// `manifest_version`, and the entry uses the `{"Deleted":null}` form.
TEST(StoredManifestReader, ReadsAValueSetAside) {
  auto value = json::parse(R"({"files":{"x":{"Deleted":null}},"manifest_version":4})");
  ASSERT_TRUE(value);
  // The value deserializer is built over the parsed tree, not over text, so no column is involved.
  auto manifest = read_distro_manifest(*json::value_deserializer(*value));
  ASSERT_TRUE(manifest) << manifest.error().display();
  ASSERT_TRUE(manifest->has_value());
  EXPECT_EQ(stored_value(*manifest), R"({"manifest_version":4,"files":{"x":"Deleted"}})");

  auto null = json::parse("null");
  ASSERT_TRUE(null);
  // A parsed null gives success with no manifest, as with text input.
  auto absent = read_distro_manifest(*json::value_deserializer(*null));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// Entry keys are written sorted by unsigned bytes: "" < "A" < "a-b" ('-' is 0x2D) < "a/b" ('/' is
// 0x2F) < "a0" < "b" < the key starting 0xC3. Insertion order does not matter.
TEST(StoredManifestWriter, ExactBytes) {
  Manifest manifest;
  manifest.manifest_version = 4294967295u;
  const ManifestPatch patch{FileHash::sha256("s\"1"), FileHash::sha256("d\\2"),
                            FileHash::sha256("h"), 18446744073709551615ull};
  manifest.files.emplace("b", ManifestEntry{ManifestEntry::Deleted{}});
  manifest.files.emplace("a/b", ManifestEntry{ManifestEntry::Zucchini{patch}});
  manifest.files.emplace("a-b", ManifestEntry{ManifestEntry::Bsdiff{patch}});
  manifest.files.emplace("A", ManifestEntry{ManifestEntry::New{FileHash::sha256("ABC")}});
  manifest.files.emplace("a0", ManifestEntry{ManifestEntry::Existing{FileHash::sha256("e")}});
  manifest.files.emplace("\xc3\xa9\x01\x1f\x7f",
                         ManifestEntry{ManifestEntry::Link{"t\b\f\n\r\t/\"x\""}});
  manifest.files.emplace("", ManifestEntry{ManifestEntry::Deleted{}});

  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("name").string("host");
  write_distro_manifest_json(writer, manifest);
  // An absent manifest is still written as a member, with the value null, rather than left out.
  write_distro_manifest_json(writer, std::nullopt);
  writer.end_object();

  // The same patch appears under both Bsdiff and Zucchini and is written identically. The hashes'
  // quote and backslash are escaped.
  const std::string expected =
      R"({"name":"host","distro_manifest":{"manifest_version":4294967295,"files":{)"
      R"("":"Deleted",)"
      R"("A":{"New":{"Sha256":"ABC"}},)"
      R"("a-b":{"Bsdiff":{"src_hash":{"Sha256":"s\"1"},"delta_hash":{"Sha256":"d\\2"},)"
      R"("hash":{"Sha256":"h"},"length":18446744073709551615}},)"
      R"("a/b":{"Zucchini":{"src_hash":{"Sha256":"s\"1"},"delta_hash":{"Sha256":"d\\2"},)"
      R"("hash":{"Sha256":"h"},"length":18446744073709551615}},)"
      R"("a0":{"Existing":{"Sha256":"e"}},)"
      R"("b":"Deleted",)"
      "\"\xc3\xa9\\u0001\\u001f\x7f\":{\"Link\":\"t\\b\\f\\n\\r\\t/\\\"x\\\"\"}"
      R"(}},"distro_manifest":null})";
  // Compared as whole bytes, so spacing or key order must match exactly.
  EXPECT_EQ(out, expected);
}

// A text already in the writer's field order and key order survives a read and a write unchanged.
TEST(StoredManifestWriter, ReadBackAndWrittenAgainIsTheSameText) {
  const std::string text =
      R"({"manifest_version":5,"files":{"":"Deleted","a":{"Link":"\u0000\\\""},)"
      R"("b":{"Bsdiff":{"src_hash":{"Sha256":"1"},"delta_hash":{"Sha256":"2"},)"
      R"("hash":{"Sha256":"3"},"length":0}},"c":{"New":{"Sha256":"4"}}}})";
  EXPECT_EQ(stored_outcome(text), text);
}

}  // namespace
}  // namespace delta_update
