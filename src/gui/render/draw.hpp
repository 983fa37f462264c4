#pragma once

// The drawing steps of a window frame: rounded rectangles, text and the
// per-pixel blend of glyphs. Rectangles are in content units, scaled by s
// about the origin into pixels.

#include <cstdint>
#include <string_view>

#include "src/gui/render/pixmap.hpp"

namespace updater_bootstrap::gui::render {

class Renderer;

struct ContentRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Float-to-integer conversions of the drawing code: toward zero, saturating
// at the 32-bit range, not-a-number giving 0.
std::int32_t truncate_to_i32(float value);
// Half away from zero, saturating, not-a-number giving 0.
std::int32_t round_to_i32(double value);
std::uint32_t round_to_u32(float value);

// Where one text's glyph pixels may land: the pixmap and the text's
// rectangle in pixels, left <= px < right and top <= py < bottom.
struct GlyphPlacement {
  Pixmap* pixmap = nullptr;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// left = trunc(x s), top = trunc(y s), right = trunc((x + w) s),
// bottom = trunc((y + h) s).
GlyphPlacement glyph_placement(Pixmap& pixmap, ContentRect rect, float scale);

// Opaque white with coverage a, source-over, onto the premultiplied pixel at
// (px, py): c = (c (255 - a) + 255 a) / 255 for each colour channel,
// alpha = a + (255 - a) alpha / 255. Outside the placement's rectangle or the
// pixmap nothing is drawn.
void blend_glyph_pixel(const GlyphPlacement& placement, std::int32_t px, std::int32_t py,
                       std::uint8_t coverage);

// An anti-aliased rounded rectangle of corner radius min(radius, w / 2, h / 2)
// whose corners are quadratic curves, source-over. Nothing when w <= 0 or
// h <= 0.
void fill_rounded_rect(Pixmap& pixmap, ContentRect rect, Rgba8 colour, float radius, float scale);

// Lays the UTF-8 text out at font size z s with lines (z + 3) s high,
// centred and wrapped at w s, in the sans-serif family, and blends it white
// into the pixmap, clipped to the rectangle.
void draw_text(Renderer& renderer, Pixmap& pixmap, std::string_view text, ContentRect rect,
               float font_size, float scale);

}  // namespace updater_bootstrap::gui::render
