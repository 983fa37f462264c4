/*
 * Renders a title string into white-on-transparent pixels and keeps only each pixel's alpha as the
 * coverage handed to the window toolkit.
 */
#include "src/gui/render/title_text.hpp"

#include "src/gui/render/draw.hpp"
#include "src/gui/render/renderer.hpp"

namespace updater_bootstrap::gui::render {

namespace {

constexpr float kTitleWidth = 300;
constexpr float kTitleFontSize = 14;
// One line box of draw_text.
constexpr float kTitleHeight = kTitleFontSize + 3;

}  // namespace

window_toolkit::TitleImage draw_title_image(Renderer& renderer, const std::string& title,
                                            double scale) {
  const auto s = static_cast<float>(scale);
  // At scale 2 the pixmap is 600 x 34 pixels, since the height is 17 logical pixels.
  auto pixmap = Pixmap::create(round_to_u32(kTitleWidth * s), round_to_u32(kTitleHeight * s));
  // If the pixmap cannot be allocated, a default TitleImage is returned.
  if (!pixmap) return {};
  draw_text(renderer, *pixmap, title, {0, 0, kTitleWidth, kTitleHeight}, kTitleFontSize, s);
  window_toolkit::TitleImage image{pixmap->width(), pixmap->height(), {}};
  image.coverage.reserve(pixmap->pixels().size());
  // White text: the alpha is the coverage.
  for (const std::uint32_t pixel : pixmap->pixels()) {
    // In a8r8g8b8 the top byte is alpha.
    image.coverage.push_back(static_cast<std::uint8_t>(pixel >> 24));
  }
  return image;
}

}  // namespace updater_bootstrap::gui::render
