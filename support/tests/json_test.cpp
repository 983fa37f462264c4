/*
 * Tests the core JSON layer: parsing into Value, the streaming Deserializer with its readers for
 * records, enums, tuples, sequences and maps, the Value-backed deserializer, float formatting,
 * Error text and Writer. A record is described by a RecordSpec listing field names with a
 * may-be-missing flag. It is read through a callback that receives each matched field's index and
 * a Deserializer positioned on that value. Enums use an EnumSpec with a payload flag per variant.
 * Errors from text carry line and column; errors from a Value carry neither.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace support::json {
namespace {

// A small record with a required and an optional field, read like every
// record of the system.
struct Point {
  std::uint32_t x = 0;
  std::optional<std::uint64_t> y;
};

// Each FieldSpec pairs a name with whether the field may be missing, so a Point without y still
// reads. With the final true, Point can also be read from an array in field order, whereas the
// record built with false below refuses arrays.
constexpr std::array<FieldSpec, 2> kPointFields{{{"x", false}, {"y", true}}};
constexpr RecordSpec kPoint{"Point", kPointFields, true};

JResult<Point> read_point(Deserializer& de) {
  Point p;
  // The callback gets the field's index in kPoint, 0 for x and 1 for y, once for each member
  // present. Unknown members never reach it.
  auto r = de.read_record(kPoint, [&](std::size_t field, Deserializer& v) -> JResult<void> {
    if (field == 0) {
      auto x = v.read_u32();
      // fail rewraps the moved error for the callback's own result type, JResult<void>.
      if (!x) return fail(std::move(x.error()));
      p.x = *x;
    } else {
      // read_optional takes null as absent. A y that is missing altogether never reaches the
      // callback and keeps the default empty optional.
      auto y = v.read_optional<std::uint64_t>([](Deserializer& d) { return d.read_u64(); });
      if (!y) return fail(std::move(y.error()));
      p.y = *y;
    }
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return p;
}

// Deleted, variant 0, carries no payload. New, variant 1, does, so the payload callback runs only
// for New.
constexpr std::array<VariantSpec, 2> kEntryVariants{{{"Deleted", false}, {"New", true}}};
constexpr EnumSpec kEntry{"Entry", kEntryVariants};

// Reads an Entry; a New payload is a u32. Returns "Deleted" or "New(n)".
JResult<std::string> read_entry(Deserializer& de) {
  std::uint32_t payload = 0;
  auto v = de.read_enum(kEntry, [&](std::size_t, Deserializer& p) -> JResult<void> {
    auto n = p.read_u32();
    if (!n) return fail(std::move(n.error()));
    payload = *n;
    return {};
  });
  if (!v) return fail(std::move(v.error()));
  // read_enum yields the variant's index in kEntry, so 0 means Deleted.
  return *v == 0 ? std::string("Deleted") : "New(" + std::to_string(payload) + ")";
}

// Folds a read into one string, either the values or the error's display text, so each case needs
// a single comparison.
std::string point_outcome(std::string_view text) {
  auto p = from_text<Point>(text, read_point);
  if (!p) return p.error().display();
  return "x=" + std::to_string(p->x) + " y=" + (p->y ? std::to_string(*p->y) : "-");
}

std::string entry_outcome(std::string_view text) {
  auto e = from_text<std::string>(text, read_entry);
  return e ? *e : e.error().display();
}

struct Case {
  std::string_view input;
  std::string_view outcome;
};

TEST(JsonReader, SyntaxErrorsNameTheirPosition) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"[\n1,\n2,]", "trailing comma at line 3 column 3"},
      {"[\r\n  x]", "expected value at line 2 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().display(), c.outcome) << c.input;
  }
}

TEST(JsonReader, NestingDepthIsLimited) {
  const std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  // The error comes on the 128th opening bracket, column 128, long before all 100000 are read.
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 128");

  // A deeply nested value inside a skipped member fails the same way rather
  // than exhausting the stack.
  const std::string skipped = R"({"x":1,"z":)" + deep;
  // The enclosing object counts as one level. Eleven prefix characters plus 127 brackets reach the
  // same depth at column 138.
  EXPECT_EQ(point_outcome(skipped), "recursion limit exceeded at line 1 column 138");

  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JsonReader, RecordsInObjectAndArrayForm) {
  // Members may come in any order and with whitespace, and unknown members are skipped whatever
  // they hold. The array form takes fields in spec order, with null for an absent y, and must have
  // exactly as many elements as fields.
  const Case cases[] = {
      {R"({"x":1,"y":2})", "x=1 y=2"},
      {R"( { "y" : 7 , "x" : 3 } )", "x=3 y=7"},
      {R"({"x":1})", "x=1 y=-"},
      {R"({"x":1,"y":null})", "x=1 y=-"},
      {R"({"x":1,"zz":[1,{"a":[]}],"y":2})", "x=1 y=2"},
      {"[4,5]", "x=4 y=5"},
      {"[4,null]", "x=4 y=-"},
      {"[4294967295,18446744073709551615]", "x=4294967295 y=18446744073709551615"},
      {R"({"y":1})", "missing field `x` at line 1 column 7"},
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
      {R"({"x":1,"x":1})", "duplicate field `x` at line 1 column 10"},
      {"[1]", "invalid length 1, expected struct Point with 2 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Point with 2 elements at line 1 column 2"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {R"("s")", R"(invalid type: string "s", expected struct Point at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Point at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Point at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct Point at line 1 column 2"},
      {R"({"x":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"x":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"x":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"x":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {R"({"x":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"x":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 8)"},
      {R"({"x":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"x":1,"y":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 31"},
      {R"({"x":1,"zz":[1,})", "expected value at line 1 column 16"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
      {"{\"x\":1,\n\"y\":true}", "invalid type: boolean `true`, expected u64 at line 2 column 8"},
  };
  // Numbers keep their JSON kind. A negative or too large integer is a wrong value for u32. -0,
  // fractions, exponents and integers past the u64 maximum are floating point, and so the wrong
  // type, shown in float form such as 1000.0.
  for (const auto& c : cases) EXPECT_EQ(point_outcome(c.input), c.outcome) << c.input;
}

TEST(JsonReader, ExternallyTaggedEnums) {
  // A unit variant may be a bare string or a one-key object with null. A payload variant needs the
  // object form. A second key after the payload is refused at column 8, the point where the object
  // should have closed.
  const Case cases[] = {
      {R"("Deleted")", "Deleted"},
      {R"({"Deleted":null})", "Deleted"},
      {R"( { "New" : 5 } )", "New(5)"},
      {R"("Foo")", "unknown variant `Foo`, expected `Deleted` or `New` at line 1 column 5"},
      {R"({"Foo":1})", "unknown variant `Foo`, expected `Deleted` or `New` at line 1 column 6"},
      {R"({"Deleted":{}})", "invalid type: map, expected unit at line 1 column 11"},
      {R"({"New":1,"Deleted":null})", "expected value at line 1 column 8"},
      {"5", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      // A payload variant named by a bare string has no position of its own;
      // an enclosing container gives it one.
      {R"("New")", "invalid type: unit variant, expected newtype variant"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_outcome(c.input), c.outcome) << c.input;

  // Read as a map value, the bare-string error takes column 12, the map's closing brace, rather
  // than having no position.
  auto in_map = from_text<int>(R"({"a":"New" })", [](Deserializer& de) -> JResult<int> {
    auto r = de.read_map([](std::string, Deserializer& v) -> JResult<void> {
      auto e = read_entry(v);
      if (!e) return fail(std::move(e.error()));
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return 0;
  });
  ASSERT_FALSE(in_map);
  EXPECT_EQ(in_map.error().display(),
            "invalid type: unit variant, expected newtype variant at line 1 column 12");
}

TEST(JsonReader, TuplesSequencesAndMaps) {
  // read_tuple takes the expected name and exact length and calls back once per element. A short
  // array fails at its closing bracket, an extra element is trailing characters, and a map is
  // refused at column 0.
  auto triple = [](std::string_view text) -> std::string {
    std::string got;
    auto r = read_text(text, [&](Deserializer& de) {
      return de.read_tuple("tuple struct Triple", 3, [&](Deserializer& e) -> JResult<void> {
        auto n = e.read_u32();
        if (!n) return fail(std::move(n.error()));
        got += std::to_string(*n) + ";";
        return {};
      });
    });
    return r ? got : r.error().display();
  };
  EXPECT_EQ(triple("[1,0,9]"), "1;0;9;");
  EXPECT_EQ(triple("[1,0]"),
            "invalid length 2, expected tuple struct Triple with 3 elements at line 1 column 5");
  EXPECT_EQ(triple("[1,0,9,0]"), "trailing characters at line 1 column 8");
  // A container of the wrong kind is reported where it begins, before its opening character. That
  // is column 0 here and column 5 for {"x":[1]} above.
  EXPECT_EQ(triple(R"({"0":1})"),
            "invalid type: map, expected tuple struct Triple at line 1 column 0");

  // After the value, from_text requires that only whitespace remains, so the x at column 6 fails
  // the whole read.
  auto seq = from_text<int>("[1,2]x", [](Deserializer& de) -> JResult<int> {
    auto r = de.read_seq([](Deserializer& e) -> JResult<void> {
      auto n = e.read_u32();
      if (!n) return fail(std::move(n.error()));
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return 0;
  });
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().display(), "trailing characters at line 1 column 6");

  auto not_map = from_text<int>("[]", [](Deserializer& de) -> JResult<int> {
    auto r = de.read_map([](std::string, Deserializer&) -> JResult<void> { return {}; });
    if (!r) return fail(std::move(r.error()));
    return 0;
  });
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().display(), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto s = from_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
                                  [](Deserializer& de) { return de.read_string(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, ValueDeserializerReadsTheSameRecordsWithoutPositions) {
  // The same read_point runs over a parsed Value. Errors have no position, and an array longer
  // than the spec gets its own length message instead of trailing characters.
  auto read_value_point = [](std::string_view text) -> std::string {
    auto value = parse(text);
    if (!value) return value.error().display();
    auto de = value_deserializer(*value);
    auto p = read_point(*de);
    if (!p) return p.error().display();
    return "x=" + std::to_string(p->x) + " y=" + (p->y ? std::to_string(*p->y) : "-");
  };
  const Case cases[] = {
      {R"({"y":2,"x":1,"q":{}})", "x=1 y=2"},
      {"[3,null]", "x=3 y=-"},
      {R"({"y":1})", "missing field `x`"},
      {R"({"x":1,"x":1})", "duplicate field `x`"},
      {"[1]", "invalid length 1, expected struct Point with 2 elements"},
      {"[1,2,3]", "invalid length 3, expected 2 elements in sequence"},
      {"[1,2,3,4]", "invalid length 4, expected 2 elements in sequence"},
      {R"("p")", R"(invalid type: string "p", expected struct Point)"},
      {R"({"x":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"x":2.5})", "invalid type: floating point `2.5`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value_point(c.input), c.outcome) << c.input;

  // From a Value, an object with two keys is refused as a whole and an array is refused as neither
  // string nor map.
  auto read_value_entry = [](std::string_view text) -> std::string {
    auto value = parse(text);
    auto de = value_deserializer(*value);
    auto e = read_entry(*de);
    return e ? *e : e.error().display();
  };
  EXPECT_EQ(read_value_entry(R"("Deleted")"), "Deleted");
  EXPECT_EQ(read_value_entry(R"({"New":4})"), "New(4)");
  EXPECT_EQ(read_value_entry(R"({"Deleted":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_value_entry(R"("New")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_value_entry(R"({"New":1,"Deleted":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_value_entry("[]"), "invalid type: sequence, expected string or map");
}

TEST(JsonReader, CapturedMembersAreReadAtTheClosingBrace) {
  // Unknown members set aside and read as one record when the object ends;
  // their errors take the position of the closing brace.
  auto read_flat = [](std::string_view text) -> std::string {
    static constexpr std::array<FieldSpec, 1> fields{{{"tag", true}}};
    constexpr RecordSpec spec{"Outer", fields, false};
    std::vector<Value::Member> rest;
    std::string out;
    auto r = read_text(text, [&](Deserializer& de) -> JResult<void> {
      // unknown receives every member that is not in spec, here everything but tag. Each value is
      // parsed into a Value and kept with its key.
      MemberFn unknown = [&](std::string key, Deserializer& v) -> JResult<void> {
        auto value = v.read_value();
        if (!value) return fail(std::move(value.error()));
        rest.emplace_back(std::move(key), std::move(*value));
        return {};
      };
      EndFn at_end = [&]() -> JResult<void> {
        const Value flat = Value::object(std::move(rest));
        auto inner = value_deserializer(flat);
        auto p = read_point(*inner);
        if (!p) return fail(std::move(p.error()));
        out = "x=" + std::to_string(p->x);
        return {};
      };
      return de.read_record(
          spec, [](std::size_t, Deserializer& v) { return v.skip(); }, &unknown, &at_end);
    });
    return r ? out : r.error().display();
  };
  EXPECT_EQ(read_flat(R"({"x":5,"tag":1})"), "x=5");
  // The missing x has no place in the text, so the error takes column 15, just past the closing
  // brace. In the next case, column 18 is likewise the closing brace after the space.
  EXPECT_EQ(read_flat(R"({"tag":1,"y":2})"), "missing field `x` at line 1 column 15");
  EXPECT_EQ(read_flat(R"({"x":"a" , "y":2 })"),
            R"(invalid type: string "a", expected u32 at line 1 column 18)");
  EXPECT_EQ(read_flat("[1]"), "invalid type: sequence, expected struct Outer at line 1 column 0");
}

TEST(JsonValues, FloatsAreDescribedInShortestForm) {
  // Floats use their shortest digits. Plain notation with .0 is used for whole numbers up to 1e15
  // and for small values down to 1e-5. Beyond those, as 1e16 and 1e-6 show, exponent form is used
  // with no .0.
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "1.5"},       {9.0, "9.0"},      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"}, {0.001, "0.001"},  {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {-2.25, "-2.25"},  {123456.789, "123456.789"},
      {0.0, "0.0"},       {1e-5, "0.00001"}, {1e-6, "1e-6"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
}

TEST(JsonErrors, DisplayAndDebugForms) {
  // with_position adds line and column to display, and debug shows them even when unset, as 0 and
  // 0.
  const Error e = Error::missing_field("files").with_position({1, 27});
  EXPECT_EQ(e.display(), "missing field `files` at line 1 column 27");
  EXPECT_EQ(e.debug(), R"(Error("missing field `files`", line: 1, column: 27))");
  EXPECT_EQ(Error::custom("plain").display(), "plain");
  EXPECT_EQ(Error::custom("plain").debug(), R"(Error("plain", line: 0, column: 0))");

  const std::array<std::string_view, 3> three{"a", "b", "c"};
  // A single name is shown alone in backticks, and several get "one of" with commas. The enum test
  // above shows two names joined by "or".
  EXPECT_EQ(expected_one_of(std::span(three).first(1)), "`a`");
  EXPECT_EQ(expected_one_of(three), "one of `a`, `b`, `c`");
}

TEST(JsonWriter, CompactWithStandardEscapes) {
  std::string out;
  Writer w(out);
  w.begin_object()
      .key("s")
      .string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")
      .key("n")
      .unsigned_number(18446744073709551615ull)
      .key("a")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("r")
      .raw("[1]")
      .end_object();
  EXPECT_EQ(out,
            "{\"s\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\","
            "\"n\":18446744073709551615,\"a\":[true,null,{},[]],\"r\":[1]}");
  // What the writer writes, the reader reads back.
  auto s = from_text<std::string>(out.substr(5, out.find(",\"n\"") - 5),
                                  [](Deserializer& de) { return de.read_string(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9");
}

// Handed on in pieces, the text is the same as written whole.
TEST(JsonWriter, SpilledPiecesMakeTheWholeText) {
  const auto write = [](Writer& w) {
    w.begin_object();
    for (int i = 0; i < 50; ++i) {
      w.key("k" + std::to_string(i)).begin_array().string("v\n\"").unsigned_number(i).end_array();
    }
    w.end_object();
  };
  std::string whole;
  Writer all(whole);
  write(all);
  for (const std::size_t limit :
       {std::size_t{1}, std::size_t{7}, std::size_t{64}, whole.size() - 10}) {
    std::string pieces;
    std::string rest;
    Writer w(rest);
    std::size_t spills = 0;
    // The test requires every handed-on piece to be at least limit long. The pieces followed by
    // what stays in rest must equal the whole text, and even a limit of size minus 10 must spill
    // at least once.
    w.spill_over(limit, [&](std::string_view piece) {
      EXPECT_GE(piece.size(), limit);
      pieces += piece;
      ++spills;
    });
    write(w);
    EXPECT_EQ(pieces + rest, whole) << limit;
    EXPECT_GT(spills, 0u) << limit;
  }
}

}  // namespace
}  // namespace support::json
