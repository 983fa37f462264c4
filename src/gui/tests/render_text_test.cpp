/*
 * Exercises the text side of the renderer: reading the language from locale variables, refusing a
 * font configuration with no fonts or a wrong set of frames, and draw_text's placement, wrapping,
 * clipping, line spacing, scaling and glyph caching. Each DrawText test builds its own renderer,
 * draws white text on opaque black pixmaps, and treats every pixel that is not opaque black as
 * ink. ink_of reduces a pixmap to a count and bounding box, and band_tops reduces it to the first
 * row of each line, so the checks compare positions rather than exact glyph shapes. The last test
 * measures draw_title_image's coverage image the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/gui/render/draw.hpp"
#include "src/gui/render/renderer.hpp"
#include "src/gui/render/title_text.hpp"
#include "src/gui/tests/render_test_support.hpp"

namespace updater_bootstrap::gui::render {
namespace {

TEST(LanguageFromLocaleVariables, FirstSetNonEmptyVariableBeforeItsCodeset) {
  // The first of LC_ALL, LC_MESSAGES and LANG that is set and non-empty wins, and its value is cut
  // at the first '.' or '@'. A winner that is empty after the cut, such as ".UTF-8", gives no
  // language even though LC_MESSAGES holds de_DE, while "C" passes through unchanged.
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> language;
  } cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"", "", "", std::nullopt},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de_DE"},
      {"", "fr_FR.UTF-8", "en_US.UTF-8", "fr_FR"},
      {nullptr, "", "ja_JP.eucJP", "ja_JP"},
      {nullptr, nullptr, "sr_RS@latin", "sr_RS"},
      {nullptr, nullptr, "ca_ES.UTF-8@valencia", "ca_ES"},
      {"C", "de_DE", nullptr, "C"},
      {".UTF-8", "de_DE", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_from_locale_variables(c.lc_all, c.lc_messages, c.lang), c.language)
        << (c.lc_all ? c.lc_all : "(unset)") << " / " << (c.lc_messages ? c.lc_messages : "(unset)")
        << " / " << (c.lang ? c.lang : "(unset)");
  }
}

TEST(CreateTextEngine, AConfigurationWithoutFontsIsRefused) {
  // A fresh fontconfig configuration with no fonts loaded; it is destroyed right after the call,
  // before the result is examined.
  FcConfig* empty = FcConfigCreate();
  ASSERT_NE(empty, nullptr);
  auto engine = create_text_engine(empty);
  FcConfigDestroy(empty);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "No usable system fonts found");
}

TEST(CreateRenderer, NeedsTwentyTwoFramesOf160) {
  auto engine = create_text_engine();
  ASSERT_TRUE(engine) << engine.error();
  // 21 frames, one short of the 22 the renderer requires.
  auto renderer = create_renderer(std::move(*engine), solid_frames(21));
  ASSERT_FALSE(renderer);
  EXPECT_EQ(renderer.error(), "The animation needs 22 frames of 160 x 160 pixels");
}

// The pixels draw_text made white-ish, as a bounding box and a count.
struct Ink {
  std::int64_t count = 0;
  // left and top start at the largest value and right and bottom at the smallest, so the first
  // inked pixel sets all four. With no ink, the box stays inverted and count stays 0.
  std::int64_t left = INT64_MAX;
  std::int64_t right = INT64_MIN;
  std::int64_t top = INT64_MAX;
  std::int64_t bottom = INT64_MIN;
  // right is inclusive, hence the + 1: ink from 100 to 259 has its centre at (100 + 259 + 1) / 2 =
  // 180.
  double centre_x() const { return (left + right + 1) / 2.0; }
};

Ink ink_of(const Pixmap& pixmap) {
  Ink ink;
  for (std::uint32_t y = 0; y < pixmap.height(); ++y) {
    for (std::uint32_t x = 0; x < pixmap.width(); ++x) {
      // Any pixel other than opaque black counts, including faint anti-aliased edges.
      if (pixmap.at(x, y) == 0xFF000000) continue;
      ++ink.count;
      ink.left = std::min<std::int64_t>(ink.left, x);
      ink.right = std::max<std::int64_t>(ink.right, x);
      ink.top = std::min<std::int64_t>(ink.top, y);
      ink.bottom = std::max<std::int64_t>(ink.bottom, y);
    }
  }
  return ink;
}

class DrawText : public testing::Test {
 protected:
  void SetUp() override {
    // Unlike the frame tests, each test builds its own renderer, so the glyph counts read here are
    // not shared with other tests.
    renderer_ = make_test_renderer();
    ASSERT_TRUE(renderer_);
  }

  Pixmap black(std::uint32_t width, std::uint32_t height) {
    auto pixmap = Pixmap::create(width, height);
    EXPECT_TRUE(pixmap);
    pixmap->fill(Rgba8{0, 0, 0, 255});
    return std::move(*pixmap);
  }

  std::shared_ptr<Renderer> renderer_;
};

TEST_F(DrawText, CentresTheLineInItsRectangleAndKeepsTheBaselineInItsBox) {
  Pixmap pixmap = black(360, 60);
  draw_text(*renderer_, pixmap, "Quillar Setup", {20, 8, 320, 24}, 14, 1);
  const Ink ink = ink_of(pixmap);
  ASSERT_GT(ink.count, 100);
  // The rectangle spans 20..340, so its centre is 180, and the ink's centre must lie within 3
  // pixels of it.
  EXPECT_NEAR(ink.centre_x(), 180, 3);
  EXPECT_GT(ink.right - ink.left, 60);
  // Capitals of a 14-pixel font in a 17-pixel line box starting at y = 8.
  EXPECT_GE(ink.top, 8);
  EXPECT_LE(ink.top, 14);
  // The line box is 14 + 3 = 17 pixels tall; the ink may reach two pixels past it.
  EXPECT_LE(ink.bottom, 8 + 17 + 2);
  for (std::uint32_t word : pixmap.pixels()) {
    // White, whatever the coverage: the colour channels are equal.
    EXPECT_EQ((word >> 16) & 0xFF, word & 0xFF);
  }
}

TEST_F(DrawText, ScalesFontSizeAndPosition) {
  Pixmap one = black(540, 100);
  Pixmap scaled = black(540, 100);
  draw_text(*renderer_, one, "Cancel", {72, 10, 216, 25}, 14, 1);
  draw_text(*renderer_, scaled, "Cancel", {72, 10, 216, 25}, 14, 1.5f);
  const Ink a = ink_of(one);
  const Ink b = ink_of(scaled);
  EXPECT_NEAR(a.centre_x(), 180, 2);
  // The rectangle 72..288 has its centre at 180; at scale 1.5 every coordinate is multiplied,
  // giving 270, and the top at 10 becomes 15.
  EXPECT_NEAR(b.centre_x(), 270, 2);
  EXPECT_NEAR(static_cast<double>(b.right - b.left) / (a.right - a.left), 1.5, 0.15);
  EXPECT_GE(b.top, 15);
}

TEST_F(DrawText, WrapsAtTheWidthAndClipsToTheRectangle) {
  const std::string message =
      "We couldn\u2019t install Quillar. Check your connection and disk space, then try again.";
  Pixmap pixmap = black(360, 400);
  // A width of 304 from x = 28 puts the right edge at 332, and a height of 66 from 244 ends at
  // 310.
  draw_text(*renderer_, pixmap, message, {28, 244, 304, 66}, 12, 1);
  const Ink ink = ink_of(pixmap);
  ASSERT_GT(ink.count, 200);
  EXPECT_GE(ink.left, 28);
  EXPECT_LT(ink.right, 332);
  EXPECT_GE(ink.top, 244);
  // Two or more lines of 15 pixels.
  EXPECT_GT(ink.bottom, 244 + 15);
  EXPECT_LT(ink.bottom, 310);

  // Too narrow and too low: nothing outside the rectangle, lines below it
  // are cut.
  Pixmap clipped = black(200, 200);
  // A 40 x 20 rectangle at (50, 50), so the ink must stay inside 50..90 by 50..70.
  draw_text(*renderer_, clipped, message, {50, 50, 40, 20}, 12, 1);
  const Ink cut = ink_of(clipped);
  ASSERT_GT(cut.count, 0);
  EXPECT_GE(cut.left, 50);
  EXPECT_LT(cut.right, 90);
  EXPECT_GE(cut.top, 50);
  EXPECT_LT(cut.bottom, 70);
}

// The first rows of the inked bands (lines of text), top to bottom.
std::vector<std::uint32_t> band_tops(const Pixmap& pixmap) {
  std::vector<std::uint32_t> tops;
  bool previous = false;
  for (std::uint32_t y = 0; y < pixmap.height(); ++y) {
    bool inked = false;
    // The scan stops at a row's first inked pixel; a band starts where an inked row follows an
    // uninked one.
    for (std::uint32_t x = 0; x < pixmap.width() && !inked; ++x) {
      inked = pixmap.at(x, y) != 0xFF000000;
    }
    if (inked && !previous) tops.push_back(y);
    previous = inked;
  }
  return tops;
}

TEST_F(DrawText, LinesAreFontSizePlusThreeApartAtEveryScale) {
  // Two lines at both scales, each starting with a capital.
  std::string text = "Quillar";
  // The repeated word makes the text long enough to wrap within 320 units at both scales.
  for (int i = 0; i < 11; ++i) text += " Quillar";
  for (const float scale : {1.0f, 1.5f}) {
    Pixmap pixmap = black(static_cast<std::uint32_t>(360 * scale), 200);
    draw_text(*renderer_, pixmap, text, {20, 10, 320, 100}, 12, scale);
    const auto tops = band_tops(pixmap);
    ASSERT_GE(tops.size(), 2u) << scale;
    // Each band starts at a capital's top, so the gap between bands equals the line pitch: 12 + 3
    // = 15 at scale 1 and 22.5 at scale 1.5.
    EXPECT_NEAR(static_cast<double>(tops[1] - tops[0]), 15 * scale, 0.5) << scale;
    // The first line box starts at the rectangle's top: the capital's top
    // is in the upper half of the box.
    EXPECT_GE(tops[0], static_cast<std::uint32_t>(10 * scale)) << scale;
    // 10 + 7.5 is the middle of the first 15-unit line box.
    EXPECT_LE(tops[0], static_cast<std::uint32_t>((10 + 7.5) * scale)) << scale;
  }
}

TEST_F(DrawText, GlyphRastersAreCachedAcrossCalls) {
  Pixmap pixmap = black(360, 40);
  draw_text(*renderer_, pixmap, "Retry", {0, 0, 360, 25}, 14, 1);
  const std::size_t after_first = renderer_->glyphs().size();
  EXPECT_GE(after_first, 4u);  // R, e, t, r, y: at least four distinct
  draw_text(*renderer_, pixmap, "Retry", {0, 0, 360, 25}, 14, 1);
  // The same text at the same size adds no entries, but a new size does, so cache entries depend
  // on the pixel size as well as on the glyph.
  EXPECT_EQ(renderer_->glyphs().size(), after_first);
  draw_text(*renderer_, pixmap, "Retry", {0, 0, 360, 25}, 16, 1);
  EXPECT_GT(renderer_->glyphs().size(), after_first);
}

// The title of a title bar the window toolkit draws: the content's title
// style as coverage, its ink centred and growing with the scale.
TEST_F(DrawText, TheTitleBarsTitleIsItsCoverageAtTheScale) {
  const window_toolkit::TitleImage one = draw_title_image(*renderer_, "Quillar Setup", 1);
  const window_toolkit::TitleImage two = draw_title_image(*renderer_, "Quillar Setup", 2);
  // The image is 300 x 17 multiplied by the scale, giving 600 x 34 at scale 2.
  ASSERT_EQ(one.width, 300u);
  ASSERT_EQ(one.height, 17u);
  ASSERT_EQ(two.width, 600u);
  ASSERT_EQ(two.height, 34u);
  const auto ink = [](const window_toolkit::TitleImage& image) {
    std::uint32_t left = image.width;
    std::uint32_t right = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        if (image.coverage[y * image.width + x] == 0) continue;
        left = std::min(left, x);
        // right is exclusive (x + 1), so (left + right) / 2 is already the ink's centre.
        right = std::max(right, x + 1);
      }
    }
    return std::pair{left, right};
  };
  const auto [left, right] = ink(one);
  EXPECT_NEAR((left + right) / 2.0, 150, 3);
  EXPECT_GT(right - left, 60u);
  const auto [left2, right2] = ink(two);
  // At twice the scale the ink must be twice as wide, within 0.2.
  EXPECT_NEAR(static_cast<double>(right2 - left2) / (right - left), 2, 0.2);
}

}  // namespace
}  // namespace updater_bootstrap::gui::render
