/*
 * Tests the schema tables of support::json: records built from field entries with a presence rule,
 * enumeration tables, tagged unions of newtype and unit alternatives, and flattened sub-records.
 * read_record, write_record and debug_record all take the same table, so one table decides how a
 * struct is read, written and shown. Reading matches object members by name. The array form, the
 * written member order and the debug order follow the table.
 */
#include "support/json/schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/json/enum_table.hpp"
#include "support/json/tagged.hpp"
#include "support/json/text_reader.hpp"

namespace support::json {
namespace {

struct Pair {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  // In both tables note is Optional: it reads as None when missing and is written as null. flag is
  // Omittable: it reads as false when missing, and when false it is not written at all.
  std::optional<std::string> note;
  bool flag = false;
  bool operator==(const Pair&) const = default;
};

// The same record in two table orders: the members are matched by name, so
// both read the same values; only the written order and the array form
// follow the table.
constexpr auto kLeftFirst =
    record<Pair>("Pair", field("left", &Pair::left), field("right", &Pair::right),
                 field("note", &Pair::note, Presence::Optional),
                 field("flag", &Pair::flag, Presence::Omittable));
constexpr auto kRightFirst = record<Pair>("Pair", field("flag", &Pair::flag, Presence::Omittable),
                                          field("note", &Pair::note, Presence::Optional),
                                          field("right", &Pair::right), field("left", &Pair::left));

// Returns the error's display text on failure and the debug rendering on success, so each check
// compares one string either way.
template <class Schema>
std::string read_pair(const Schema& schema, std::string_view text) {
  Pair p;
  auto r = read_text(text, [&](Deserializer& in) { return read_record(in, schema, p); });
  if (!r) return r.error().display();
  return debug_record(schema, p).render();
}

template <class Schema>
std::string write_pair(const Schema& schema, const Pair& p) {
  std::string out;
  Writer w(out);
  write_record(w, schema, p);
  return out;
}

TEST(JsonSchema, MembersAreMatchedByNameWhateverTheTableOrder) {
  const std::string_view text = R"({"right":2,"note":"n","left":1,"flag":true})";
  EXPECT_EQ(read_pair(kLeftFirst, text),
            R"(Pair { left: 1, right: 2, note: Some("n"), flag: true })");
  EXPECT_EQ(read_pair(kRightFirst, text),
            R"(Pair { flag: true, note: Some("n"), right: 2, left: 1 })");

  const Pair p{1, 2, std::nullopt, false};
  EXPECT_EQ(write_pair(kLeftFirst, p), R"({"left":1,"right":2,"note":null})");
  EXPECT_EQ(write_pair(kRightFirst, p), R"({"note":null,"right":2,"left":1})");

  // The array form is the table's order.
  EXPECT_EQ(read_pair(kLeftFirst, "[1,2,null,true]"),
            "Pair { left: 1, right: 2, note: None, flag: true }");
  EXPECT_EQ(read_pair(kRightFirst, "[true,null,2,1]"),
            "Pair { flag: true, note: None, right: 2, left: 1 }");
}

TEST(JsonSchema, PresenceAndMissingFields) {
  EXPECT_EQ(read_pair(kLeftFirst, R"({"left":1,"right":2})"),
            "Pair { left: 1, right: 2, note: None, flag: false }");
  // The position is just past the closing brace, column 13. The first missing field reported
  // follows table order: left for kLeftFirst, right for kRightFirst.
  EXPECT_EQ(read_pair(kLeftFirst, R"({"flag":true})"), "missing field `left` at line 1 column 13");
  EXPECT_EQ(read_pair(kRightFirst, R"({"flag":true})"),
            "missing field `right` at line 1 column 13");
  // A duplicate is reported at the end of the repeated key, column 16.
  EXPECT_EQ(read_pair(kLeftFirst, R"({"left":1,"left":1})"),
            "duplicate field `left` at line 1 column 16");
  EXPECT_EQ(read_pair(kLeftFirst, R"({"left":1,"right":"2"})"),
            R"(invalid type: string "2", expected u32 at line 1 column 21)");
  EXPECT_EQ(write_pair(kLeftFirst, Pair{1, 2, "x", true}),
            R"({"left":1,"right":2,"note":"x","flag":true})");
}

enum class Colour { Red, Green, Blue };
// Each entry holds a value, its JSON text and an optional debug name that falls back to the text.
// The entries are out of enum order, lookups go by value, and the unknown-variant error lists the
// names in table order.
constexpr auto kColours = enumeration<Colour>(
    "Colour",
    {{Colour::Blue, "blue", "BLUE"}, {Colour::Red, "red", "RED"}, {Colour::Green, "green"}});

TEST(JsonSchema, EnumerationTablesAreLookedUpByValue) {
  EXPECT_EQ(kColours.text(Colour::Red), "red");
  EXPECT_EQ(kColours.debug_name(Colour::Blue), "BLUE");
  EXPECT_EQ(kColours.debug_name(Colour::Green), "green");
  EXPECT_EQ(kColours.parse("green"), Colour::Green);
  // parse accepts only the exact JSON text, so a different case is not found.
  EXPECT_EQ(kColours.parse("Green"), std::nullopt);

  auto read = [](std::string_view text) -> std::string {
    Colour c = Colour::Red;
    auto r = read_text(text, [&](Deserializer& in) { return kColours.read(in, c); });
    return r ? std::string(kColours.debug_name(c)) : r.error().display();
  };
  EXPECT_EQ(read(R"("blue")"), "BLUE");
  // A unit variant may also be given as an object whose only key is its name, with null as the
  // value.
  EXPECT_EQ(read(R"({"green":null})"), "green");
  EXPECT_EQ(read(R"("grey")"),
            "unknown variant `grey`, expected one of `blue`, `red`, `green` at line 1 column 6");
}

struct Shape {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Circle {
    std::uint32_t radius = 0;
    bool operator==(const Circle&) const = default;
  };
  struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
  };
  std::variant<Empty, Circle, Label> value;
};

// Not in the order of the variant's alternatives.
constexpr auto kShape =
    tagged("Shape", newtype("Label", &Shape::Label::text), unit<Shape::Empty>("Empty"),
           newtype("Circle", &Shape::Circle::radius));

TEST(JsonSchema, TaggedUnionsPickTheAlternativeByName) {
  // kShape lists its alternatives out of variant order, and read picks one by name. write emits
  // the alternative held, always writing the unit one as a bare string, even when it was read from
  // the object form.
  auto round_trip = [](std::string_view text) -> std::string {
    Shape s;
    auto r = read_text(text, [&](Deserializer& in) { return kShape.read(in, s.value); });
    if (!r) return r.error().display();
    std::string out;
    Writer w(out);
    kShape.write(w, s.value);
    return out;
  };
  EXPECT_EQ(round_trip(R"({"Circle":3})"), R"({"Circle":3})");
  EXPECT_EQ(round_trip(R"({"Label":"a"})"), R"({"Label":"a"})");
  EXPECT_EQ(round_trip(R"("Empty")"), R"("Empty")");
  EXPECT_EQ(round_trip(R"({"Empty":null})"), R"("Empty")");
  EXPECT_EQ(round_trip(R"({"Circle":"3"})"),
            R"(invalid type: string "3", expected u32 at line 1 column 13)");
}

struct Inner {
  std::uint32_t a = 0;
  bool operator==(const Inner&) const = default;
};
struct Outer {
  Inner inner;
  std::optional<std::uint32_t> tag;
};
constexpr auto kInner = record<Inner>("Inner", field("a", &Inner::a));
// flatten places Inner's members directly in Outer's object. They are read as an Inner when the
// object closes, so their errors take the closing brace's position, as at column 10 below.
constexpr auto kOuter = record<Outer>("Outer", flatten("inner", &Outer::inner, kInner),
                                      field("tag", &Outer::tag, Presence::Omittable));

// Gives Inner a debug rendering through its own table. Outer's rendering then shows inner as Inner
// { a: 2 }.
DebugNode debug_node(const Inner& value) { return debug_record(kInner, value); }

TEST(JsonSchema, FlattenedMembersAreReadAtTheClosingBrace) {
  auto read = [](std::string_view text) -> std::string {
    Outer o;
    auto r = read_text(text, [&](Deserializer& in) { return read_record(in, kOuter, o); });
    if (!r) return r.error().display();
    std::string out;
    Writer w(out);
    write_record(w, kOuter, o);
    return out + " " + debug_record(kOuter, o).render();
  };
  EXPECT_EQ(read(R"({"tag":1,"a":2})"),
            R"({"a":2,"tag":1} Outer { inner: Inner { a: 2 }, tag: Some(1) })");
  EXPECT_EQ(read(R"({"a":2})"), R"({"a":2} Outer { inner: Inner { a: 2 }, tag: None })");
  EXPECT_EQ(read(R"({"tag":1 })"), "missing field `a` at line 1 column 10");
  // A record with a flattened member refuses the array form, reported where the array begins.
  EXPECT_EQ(read("[2,1]"), "invalid type: sequence, expected struct Outer at line 1 column 0");
}

}  // namespace
}  // namespace support::json
