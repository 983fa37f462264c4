/*
 * Exercises TaggedUnion through a Shape that holds a Circle or a Label: type queries, index, get
 * and get_if, visiting with Overloaded, equality, moving the held value out, and the abort on a
 * wrong get; one test checks Result equality.
 */
#include "support/tagged_union.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/overloaded.hpp"
#include "support/result.hpp"

namespace support {
namespace {

struct ShapeAlternatives {
  struct Circle {
    int radius = 0;
    bool operator==(const Circle&) const = default;
  };
  struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
  };
};

// The alternatives come from a base struct so that Shape::Circle and Shape::Label name them
// through Shape, and the inherited constructors let each alternative convert to a Shape.
struct Shape : ShapeAlternatives, TaggedUnion<ShapeAlternatives::Circle, ShapeAlternatives::Label> {
  using TaggedUnion::TaggedUnion;
};

TEST(TaggedUnionTest, HoldsTheAlternativeItWasMadeFrom) {
  const Shape shape = Shape::Label{"north"};
  EXPECT_TRUE(shape.is<Shape::Label>());
  EXPECT_FALSE(shape.is<Shape::Circle>());
  // Label is the second type argument, so its index is 1.
  EXPECT_EQ(shape.index(), 1u);
  EXPECT_EQ(shape.get<Shape::Label>().text, "north");
  ASSERT_NE(shape.get_if<Shape::Label>(), nullptr);
  EXPECT_EQ(shape.get_if<Shape::Circle>(), nullptr);
  const std::string seen = shape.visit(Overloaded{
      [](const Shape::Circle&) { return std::string("circle"); },
      [](const Shape::Label& label) { return label.text; },
  });
  EXPECT_EQ(seen, "north");
}

TEST(TaggedUnionTest, ComparesAlternativeAndValue) {
  EXPECT_EQ(Shape(Shape::Circle{2}), Shape(Shape::Circle{2}));
  EXPECT_NE(Shape(Shape::Circle{2}), Shape(Shape::Circle{3}));
  // Different alternatives compare unequal even when both hold default values.
  EXPECT_NE(Shape(Shape::Circle{0}), Shape(Shape::Label{}));
}

TEST(TaggedUnionTest, MovesTheHeldValueOut) {
  Shape shape = Shape::Label{"east"};
  shape.get<Shape::Label>().text += "!";
  const std::string text = std::move(shape).get<Shape::Label>().text;
  EXPECT_EQ(text, "east!");
}

TEST(TaggedUnionDeathTest, AWrongGetIsABrokenInvariant) {
  const Shape shape = Shape::Circle{1};
  EXPECT_DEATH(static_cast<void>(shape.get<Shape::Label>()),
               "invariant: a tagged union holds another alternative");
}

TEST(ResultTest, ComparesResults) {
  using R = Result<int, std::string>;
  EXPECT_EQ(R(1), R(1));
  EXPECT_NE(R(1), R(fail(std::string("no"))));
  EXPECT_EQ(R(fail(std::string("no"))), R(fail(std::string("no"))));
  // A Result built only to be dropped goes through ignore_error with a stated reason.
  ignore_error(R(fail(std::string("no"))), "the test only builds it");
}

}  // namespace
}  // namespace support
