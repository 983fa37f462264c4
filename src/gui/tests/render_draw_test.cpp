/*
 * Checks the software renderer's primitives. These are float-to-integer conversions that truncate
 * or round and saturate, pixmap size limits and row layout, and blending a white glyph pixel into
 * premultiplied ARGB words clipped to a placement rectangle and the pixmap. They also include
 * scaling glyph rectangles and filling rounded rectangles with anti-aliased edges and source-over
 * colour. Table cases run as parameterised gtest suites whose names are sanitised into
 * identifiers. Pixels are read back with Pixmap::at as 32-bit words with alpha in the top byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "src/gui/render/draw.hpp"
#include "src/gui/render/pixmap.hpp"

namespace updater_bootstrap::gui::render {
namespace {

constexpr std::uint32_t kOpaqueBackground = 0xFF282B30;

// Alpha sits in the top byte of each premultiplied word.
std::uint32_t alpha_of(std::uint32_t word) { return word >> 24; }

// truncate_to_i32 rounds toward zero. round_to_i32 rounds halves away from zero. NaN gives 0,
// out-of-range values saturate to the type's limits, and round_to_u32 clamps negatives to 0.
TEST(RenderConversions, TruncateRoundAndSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(truncate_to_i32(2.9f), 2);
  EXPECT_EQ(truncate_to_i32(-2.9f), -2);
  EXPECT_EQ(truncate_to_i32(nan), 0);
  EXPECT_EQ(truncate_to_i32(1e20f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(truncate_to_i32(-1e20f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_i32(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_u32(539.5f), 540u);
  EXPECT_EQ(round_to_u32(-3.0f), 0u);
  EXPECT_EQ(round_to_u32(1e20f), std::numeric_limits<std::uint32_t>::max());
}

// Zero dimensions are refused, as are sizes such as 70000 x 70000, about 4.9 billion pixels, that
// do not fit 32 bits. A new pixmap is all zero words, meaning fully transparent.
TEST(RenderPixmap, TooLargeOrEmptyIsRefused) {
  EXPECT_FALSE(Pixmap::create(0, 10));
  EXPECT_FALSE(Pixmap::create(10, 0));
  EXPECT_FALSE(Pixmap::create(70000, 70000));
  EXPECT_FALSE(Pixmap::create(std::numeric_limits<std::uint32_t>::max(), 1));
  auto pixmap = Pixmap::create(3, 2);
  ASSERT_TRUE(pixmap);
  EXPECT_EQ(pixmap->pixels().size(), 6u);
  // Rows without gaps: pixman's stride is exactly the width.
  EXPECT_EQ(pixman_image_get_stride(pixmap->image()), 12);
  for (std::uint32_t word : pixmap->pixels()) EXPECT_EQ(word, 0u);
}

struct BlendCase {
  const char* name;
  std::uint32_t before;
  std::int32_t x;
  std::int32_t y;
  std::uint8_t coverage;
  std::uint32_t after;
};

class BlendGlyphPixel : public testing::TestWithParam<BlendCase> {};

// Fills every pixel with one value and blends one pixel. Then it checks that exactly that pixel
// changed, or none did when it lies outside the placement.
TEST_P(BlendGlyphPixel, BlendsWhiteInsideThePlacementOnly) {
  const BlendCase& c = GetParam();
  auto pixmap = Pixmap::create(8, 6);
  ASSERT_TRUE(pixmap);
  for (std::uint32_t& word : pixmap->pixels()) word = c.before;
  // The text rectangle covers pixels 2..5 by 1..3; the pixmap is 8 x 6.
  const GlyphPlacement placement{&*pixmap, 2, 1, 6, 4};
  blend_glyph_pixel(placement, c.x, c.y, c.coverage);
  for (std::int32_t y = 0; y < 6; ++y) {
    for (std::int32_t x = 0; x < 8; ++x) {
      const std::uint32_t expected = (x == c.x && y == c.y) ? c.after : c.before;
      EXPECT_EQ(pixmap->at(x, y), expected) << c.name << " at " << x << "," << y;
    }
  }
}

// In "onto translucent" each colour is 100 + 155 * 16 / 255 = 109.7, rounded down to 109 (0x6D).
// Onto transparent, white at coverage 100 gives 100 in every byte.
INSTANTIATE_TEST_SUITE_P(
    Table, BlendGlyphPixel,
    testing::Values(
        BlendCase{"no coverage", kOpaqueBackground, 3, 2, 0, kOpaqueBackground},
        BlendCase{"full coverage", kOpaqueBackground, 3, 2, 255, 0xFFFFFFFF},
        // (c (255 - a) + 255 a) / 255 rounded down: 147, 149, 151.
        BlendCase{"half coverage", kOpaqueBackground, 3, 2, 128, 0xFF939597},
        BlendCase{"onto transparent", 0x00000000, 3, 2, 100, 0x64646464},
        // alpha = a + (255 - a) alpha / 255 = 100 + 155 * 50 / 255 = 130.
        BlendCase{"onto translucent", 0x32101010, 3, 2, 100, 0x826D6D6D},
        BlendCase{"left edge", kOpaqueBackground, 2, 1, 255, 0xFFFFFFFF},
        BlendCase{"right edge", kOpaqueBackground, 5, 3, 255, 0xFFFFFFFF},
        BlendCase{"left of the rectangle", kOpaqueBackground, 1, 2, 255, kOpaqueBackground},
        BlendCase{"at the right bound", kOpaqueBackground, 6, 2, 255, kOpaqueBackground},
        BlendCase{"above", kOpaqueBackground, 3, 0, 255, kOpaqueBackground},
        BlendCase{"at the bottom bound", kOpaqueBackground, 3, 4, 255, kOpaqueBackground}),
    [](const auto& info) {
      // gtest names allow only letters, digits and underscores, so spaces and hyphens become '_'.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(BlendGlyphPixelBounds, OutsideThePixmapNothingIsWritten) {
  auto pixmap = Pixmap::create(4, 4);
  ASSERT_TRUE(pixmap);
  // A rectangle reaching beyond the pixmap on every side.
  const GlyphPlacement placement{&*pixmap, -10, -10, 100, 100};
  blend_glyph_pixel(placement, -1, 0, 255);
  blend_glyph_pixel(placement, 0, -1, 255);
  blend_glyph_pixel(placement, 4, 0, 255);
  blend_glyph_pixel(placement, 0, 4, 255);
  for (std::uint32_t word : pixmap->pixels()) EXPECT_EQ(word, 0u);
  blend_glyph_pixel(placement, 3, 3, 255);
  EXPECT_EQ(pixmap->at(3, 3), 0xFFFFFFFFu);
}

// The rectangle is x, y, width, height, and each edge is scaled and truncated. For example, (20 +
// 320) * 1.5 = 510 and (208 + 28) * 1.5 = 354. The 4 x 4 pixmap does not clip the result.
TEST(GlyphPlacementRect, TruncatesTheScaledRectangle) {
  auto pixmap = Pixmap::create(4, 4);
  ASSERT_TRUE(pixmap);
  const GlyphPlacement p = glyph_placement(*pixmap, {20, 208, 320, 28}, 1.5f);
  EXPECT_EQ(p.left, 30);
  EXPECT_EQ(p.top, 312);
  EXPECT_EQ(p.right, 510);
  EXPECT_EQ(p.bottom, 354);
  const GlyphPlacement q = glyph_placement(*pixmap, {28, 244, 304, 66}, 1.3f);
  EXPECT_EQ(q.left, 36);     // 36.4
  EXPECT_EQ(q.top, 317);     // 317.2
  EXPECT_EQ(q.right, 431);   // 431.6
  EXPECT_EQ(q.bottom, 403);  // 403.0
}

// One pixel expectation of a fill: an exact word, or an alpha range.
struct PixelExpectation {
  std::uint32_t x;
  std::uint32_t y;
  // Only alpha is checked: bounds 255 and 255 mean fully covered, and 0 and 0 mean untouched.
  std::uint32_t min_alpha;
  std::uint32_t max_alpha;
};

struct FillCase {
  const char* name;
  ContentRect rect;
  float radius;
  float scale;
  std::vector<PixelExpectation> pixels;
  // False means the fill must leave every pixel zero.
  bool draws = true;
};

class FillRoundedRect : public testing::TestWithParam<FillCase> {};

TEST_P(FillRoundedRect, CoversTheScaledShape) {
  const FillCase& c = GetParam();
  auto pixmap = Pixmap::create(40, 40);
  ASSERT_TRUE(pixmap);
  // The colour is always opaque red, so alpha alone measures coverage.
  fill_rounded_rect(*pixmap, c.rect, Rgba8{255, 0, 0, 255}, c.radius, c.scale);
  if (!c.draws) {
    for (std::uint32_t word : pixmap->pixels()) EXPECT_EQ(word, 0u) << c.name;
    return;
  }
  for (const PixelExpectation& p : c.pixels) {
    const std::uint32_t a = alpha_of(pixmap->at(p.x, p.y));
    EXPECT_GE(a, p.min_alpha) << c.name << " at " << p.x << "," << p.y;
    EXPECT_LE(a, p.max_alpha) << c.name << " at " << p.x << "," << p.y;
  }
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

// A rectangle of zero, negative or NaN size draws nothing. Square corners cover x 10..29 and y
// 10..19 exactly. Starting at 10.5 half covers pixels 10 and 20, with alpha near 128. A radius of
// 100 on an 8 x 8 rectangle is clamped to 4, leaving corner pixels almost clear.
INSTANTIATE_TEST_SUITE_P(
    Table, FillRoundedRect,
    testing::Values(FillCase{"zero width", {10, 10, 0, 10}, 4, 1, {}, false},
                    FillCase{"negative height", {10, 10, 10, -1}, 4, 1, {}, false},
                    FillCase{"not a number width", {10, 10, kNan, 10}, 4, 1, {}, false},
                    // Radius 0: a plain rectangle with hard edges.
                    FillCase{"square corners",
                             {10, 10, 20, 10},
                             0,
                             1,
                             {{10, 10, 255, 255},
                              {29, 19, 255, 255},
                              {9, 10, 0, 0},
                              {30, 10, 0, 0},
                              {10, 9, 0, 0},
                              {10, 20, 0, 0}}},
                    // Scaled about the origin: (5, 5, 10, 10) at 2 covers pixels 10..29.
                    FillCase{
                        "scaled about the origin",
                        {5, 5, 10, 10},
                        0,
                        2,
                        {{10, 10, 255, 255}, {29, 29, 255, 255}, {9, 9, 0, 0}, {30, 30, 0, 0}}},
                    // A half-pixel edge is half covered.
                    FillCase{"anti-aliased edge",
                             {10.5f, 10, 10, 10},
                             0,
                             1,
                             {{10, 15, 110, 145}, {11, 15, 255, 255}, {20, 15, 110, 145}}},
                    // The quadratic corner of radius 4 (sqrt x + sqrt y = 2 about the
                    // corner) touches pixel (0, 0) only at (1, 1) and cuts about 40 % of
                    // pixel (0, 1).
                    FillCase{"rounded corner",
                             {0, 0, 20, 20},
                             4,
                             1,
                             {{0, 0, 0, 10},
                              {0, 1, 60, 150},
                              {1, 0, 60, 150},
                              {1, 1, 255, 255},
                              {4, 0, 255, 255},
                              {19, 19, 0, 10},
                              {18, 19, 60, 150},
                              {10, 10, 255, 255}}},
                    // The radius is at most half the size; not-a-number yields the other.
                    FillCase{"radius clamped",
                             {0, 0, 8, 8},
                             100,
                             1,
                             {{0, 0, 0, 10}, {4, 4, 255, 255}, {7, 7, 0, 10}}},
                    FillCase{"radius not a number",
                             {0, 0, 8, 8},
                             kNan,
                             1,
                             {{0, 0, 0, 10}, {4, 4, 255, 255}, {7, 7, 0, 10}}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The alpha 102 / 255 is 0.4. For example, 127 * 0.4 + 43 * 0.6 = 76.6, and the tolerance of 1
// allows either rounding. The opaque destination keeps alpha 255.
TEST(FillRoundedRectColour, TranslucentFillIsSourceOver) {
  auto pixmap = Pixmap::create(10, 10);
  ASSERT_TRUE(pixmap);
  pixmap->fill(Rgba8{40, 43, 48, 255});
  fill_rounded_rect(*pixmap, {0, 0, 10, 10}, Rgba8{115, 127, 141, 102}, 0, 1);
  const std::uint32_t word = pixmap->at(5, 5);
  // d = s a + d (1 - a) with a = 0.4: 70, 76, 85.
  EXPECT_EQ(word >> 24, 255u);
  EXPECT_NEAR(static_cast<int>((word >> 16) & 0xFF), 70, 1);
  EXPECT_NEAR(static_cast<int>((word >> 8) & 0xFF), 76, 1);
  EXPECT_NEAR(static_cast<int>(word & 0xFF), 85, 1);
}

}  // namespace
}  // namespace updater_bootstrap::gui::render
