/*
 * Draws rounded rectangles and white text into premultiplied pixmaps. fill_rounded_rect flattens
 * the rectangle into a convex polygon in pixels, slices it into horizontal trapezoids and
 * composites a solid colour through pixman's anti-aliased a8 mask. draw_text lays the text out
 * with Pango, turns each run's font into a GlyphKey from its fontconfig pattern, fetches rasters
 * from the renderer's GlyphCache and blends them pixel by pixel, clipped to the rectangle given by
 * glyph_placement. All float-to-integer conversions go through saturate, so out-of-range or
 * not-a-number values never overflow.
 */
#include "src/gui/render/draw.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-font.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "src/gui/render/renderer.hpp"

namespace updater_bootstrap::gui::render {

namespace {

// The bounds are compared in Float: float(INT32_MAX) rounds up to 2147483648, so the >= test
// catches values that would overflow the cast. For unsigned Int the minimum is 0, so negative
// values give 0.
template <class Int, class Float>
Int saturate(Float value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<Float>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (value >= static_cast<Float>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(value);
}

struct Point {
  double x = 0;
  double y = 0;
};

// The rounded rectangle's outline in pixels, each quadratic corner
// flattened into chords.
std::vector<Point> rounded_rect_outline(ContentRect rect, float radius, float scale) {
  const double x = rect.x;
  const double y = rect.y;
  const double w = rect.width;
  const double h = rect.height;
  // For example, w = 40, h = 20 and radius 16 give r = 10, so the short sides become two full
  // quarter curves.
  const double r = std::fmin(std::fmin(radius, w / 2), h / 2);
  const double s = scale;
  // The chord error of a quadratic flattened into n pieces is below
  // r s / (4 n^2): 2 sqrt(r s) pieces keep it under a tenth of a pixel.
  const int pieces =
      std::clamp(static_cast<int>(std::ceil(2 * std::sqrt(std::fmax(r * s, 0)))), 1, 64);

  std::vector<Point> outline;
  // Points are scaled as they are pushed, so the outline and the trapezoids are already in pixels.
  const auto line_to = [&](double px, double py) { outline.push_back({px * s, py * s}); };
  const auto quad_to = [&](Point from, Point control, Point to) {
    // t starts at the first step because the curve's start point is the previous line_to's end,
    // which is already in the outline; the last step lands exactly on `to`.
    for (int i = 1; i <= pieces; ++i) {
      const double t = static_cast<double>(i) / pieces;
      const double u = 1 - t;
      line_to(u * u * from.x + 2 * u * t * control.x + t * t * to.x,
              u * u * from.y + 2 * u * t * control.y + t * t * to.y);
    }
  };
  // The path goes along the top edge, then down the right side, along the bottom and up the left;
  // the last corner ends on the first point, so the closing edge is horizontal (zero length) and
  // the slicing below skips it.
  line_to(x + r, y);
  line_to(x + w - r, y);
  quad_to({x + w - r, y}, {x + w, y}, {x + w, y + r});
  line_to(x + w, y + h - r);
  quad_to({x + w, y + h - r}, {x + w, y + h}, {x + w - r, y + h});
  line_to(x + r, y + h);
  quad_to({x + r, y + h}, {x, y + h}, {x, y + h - r});
  line_to(x, y + r);
  quad_to({x, y + r}, {x, y}, {x + r, y});
  return outline;
}

// pixman wants edge endpoints in 16.16 fixed point.
pixman_line_fixed_t fixed_line(Point a, Point b) {
  return {{pixman_double_to_fixed(a.x), pixman_double_to_fixed(a.y)},
          {pixman_double_to_fixed(b.x), pixman_double_to_fixed(b.y)}};
}

// A convex outline as horizontal trapezoids: between two neighbouring vertex
// heights exactly two edges cross, the left and the right one. Slabs share
// their top and bottom lines, so no pixel is covered twice.
std::vector<pixman_trapezoid_t> convex_trapezoids(const std::vector<Point>& outline) {
  // The distinct vertex heights are the slab boundaries; between two neighbours no vertex lies
  // inside a slab.
  std::vector<double> heights;
  for (const Point& p : outline) heights.push_back(p.y);
  std::sort(heights.begin(), heights.end());
  heights.erase(std::unique(heights.begin(), heights.end()), heights.end());

  std::vector<pixman_trapezoid_t> traps;
  const std::size_t n = outline.size();
  for (std::size_t k = 0; k + 1 < heights.size(); ++k) {
    const double top = heights[k];
    const double bottom = heights[k + 1];
    const double middle = (top + bottom) / 2;
    std::vector<std::pair<double, std::size_t>> crossing;
    for (std::size_t i = 0; i < n; ++i) {
      const Point a = outline[i];
      const Point b = outline[(i + 1) % n];
      // Because no vertex lies inside the slab, a non-horizontal edge either spans it completely
      // or misses it. Horizontal and zero-length edges, such as the repeated points of corners
      // with r = 0, are excluded.
      if (std::fmin(a.y, b.y) <= top && std::fmax(a.y, b.y) >= bottom && a.y != b.y) {
        // The x at the slab's middle only orders the two edges into left and right; the trapezoid
        // itself uses the whole edge line.
        crossing.emplace_back(a.x + (middle - a.y) / (b.y - a.y) * (b.x - a.x), i);
      }
    }
    // A slab that does not cut exactly two edges adds no trapezoid.
    if (crossing.size() != 2) continue;
    if (crossing[0].first > crossing[1].first) std::swap(crossing[0], crossing[1]);
    const auto edge = [&](std::size_t i) { return fixed_line(outline[i], outline[(i + 1) % n]); };
    traps.push_back(pixman_trapezoid_t{
        .top = pixman_double_to_fixed(top),
        .bottom = pixman_double_to_fixed(bottom),
        .left = edge(crossing[0].second),
        .right = edge(crossing[1].second),
    });
  }
  return traps;
}

struct ImageUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};

template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};

struct FontDescriptionFree {
  void operator()(PangoFontDescription* description) const {
    pango_font_description_free(description);
  }
};

struct IterFree {
  void operator()(PangoLayoutIter* iter) const { pango_layout_iter_free(iter); }
};

struct AttrListUnref {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};

// The cache key of a run's font: its file, face and pixel size.
bool font_key(PangoFont* font, GlyphKey& key) {
  if (font == nullptr || !PANGO_IS_FC_FONT(font)) return false;
  FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
  FcChar8* file = nullptr;
  int index = 0;
  double pixel_size = 0;
  if (pattern == nullptr || FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch ||
      FcPatternGetDouble(pattern, FC_PIXEL_SIZE, 0, &pixel_size) != FcResultMatch) {
    return false;
  }
  if (FcPatternGetInteger(pattern, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  key.font_file = reinterpret_cast<const char*>(file);
  key.face_index = index;
  // The fontconfig pixel size becomes 26.6 fixed point: 13.5 px gives 864.
  key.size_26_6 = std::lround(pixel_size * 64);
  // A size that rounds to 0 yields no key, so the run is not drawn.
  return key.size_26_6 > 0;
}

void blend_raster(const GlyphPlacement& placement, const GlyphRaster& raster, std::int64_t origin_x,
                  std::int64_t baseline) {
  // raster.top counts upwards from the baseline, so it is subtracted; a raster with left -1 and
  // top 10 at origin (100, 50) starts at pixel (99, 40).
  const std::int64_t left = origin_x + raster.left;
  const std::int64_t top = baseline - raster.top;
  for (std::uint32_t y = 0; y < raster.height; ++y) {
    const std::int64_t py = top + y;
    // The 64-bit coordinates cannot overflow, and whole rows and pixels outside the placement are
    // skipped before the 32-bit casts; blend_glyph_pixel checks the pixmap bounds as well.
    if (py < placement.top || py >= placement.bottom) continue;
    for (std::uint32_t x = 0; x < raster.width; ++x) {
      const std::int64_t px = left + x;
      if (px < placement.left || px >= placement.right) continue;
      blend_glyph_pixel(placement, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py),
                        raster.coverage[std::size_t{y} * raster.width + x]);
    }
  }
}

}  // namespace

std::int32_t truncate_to_i32(float value) { return saturate<std::int32_t>(std::trunc(value)); }

std::int32_t round_to_i32(double value) { return saturate<std::int32_t>(std::round(value)); }

std::uint32_t round_to_u32(float value) { return saturate<std::uint32_t>(std::round(value)); }

// Example: x = 10.5, w = 20 at scale 1.5 gives left = trunc(15.75) = 15 and right = trunc(45.75) =
// 45.
GlyphPlacement glyph_placement(Pixmap& pixmap, ContentRect rect, float scale) {
  return GlyphPlacement{
      .pixmap = &pixmap,
      .left = truncate_to_i32(rect.x * scale),
      .top = truncate_to_i32(rect.y * scale),
      .right = truncate_to_i32((rect.x + rect.width) * scale),
      .bottom = truncate_to_i32((rect.y + rect.height) * scale),
  };
}

void blend_glyph_pixel(const GlyphPlacement& placement, std::int32_t px, std::int32_t py,
                       std::uint8_t coverage) {
  Pixmap& pixmap = *placement.pixmap;
  if (px < placement.left || px >= placement.right || py < placement.top ||
      py >= placement.bottom || px < 0 || py < 0 ||
      static_cast<std::uint32_t>(px) >= pixmap.width() ||
      static_cast<std::uint32_t>(py) >= pixmap.height()) {
    return;
  }
  // Worked example: coverage 128 over a transparent pixel gives alpha 128 and channels 255 × 128 /
  // 255 = 128, a half-covered premultiplied white. Over opaque black, alpha becomes 128 + 127 =
  // 255.
  const std::uint32_t a = coverage;
  std::uint32_t& pixel = pixmap.at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
  const auto colour = [&](int shift) {
    const std::uint32_t c = (pixel >> shift) & 0xFF;
    return ((c * (255 - a) + 255 * a) / 255) << shift;
  };
  const std::uint32_t alpha = pixel >> 24;
  pixel = (a + (255 - a) * alpha / 255) << 24 | colour(16) | colour(8) | colour(0);
}

void fill_rounded_rect(Pixmap& pixmap, ContentRect rect, Rgba8 colour, float radius, float scale) {
  // Also refuses not-a-number sizes.
  if (!(rect.width > 0) || !(rect.height > 0)) return;
  const auto traps = convex_trapezoids(rounded_rect_outline(rect, radius, scale));
  if (traps.empty()) return;
  const pixman_color_t fill = pixman_colour(colour);
  std::unique_ptr<pixman_image_t, ImageUnref> source(pixman_image_create_solid_fill(&fill));
  if (!source) return;
  // The trapezoids are first rasterised into an anti-aliased 8-bit coverage mask; the solid source
  // is then composited OVER through that mask at offset 0.
  pixman_composite_trapezoids(PIXMAN_OP_OVER, source.get(), pixmap.image(), PIXMAN_a8, 0, 0, 0, 0,
                              static_cast<int>(traps.size()), traps.data());
}

void draw_text(Renderer& renderer, Pixmap& pixmap, std::string_view text, ContentRect rect,
               float font_size, float scale) {
  const float width = std::fmax(rect.width * scale, 0.0f);
  // Example: font size 14 at scale 2 gives 34-pixel lines.
  const float line_height = (font_size + 3) * scale;

  std::unique_ptr<PangoLayout, GObjectUnref<PangoLayout>> layout(
      pango_layout_new(renderer.text().context()));
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> font(pango_font_description_new());
  pango_font_description_set_family(font.get(), "sans-serif");
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(font.get(), PANGO_STYLE_NORMAL);
  pango_font_description_set_stretch(font.get(), PANGO_STRETCH_NORMAL);
  // The absolute size is in Pango units (1/PANGO_SCALE pixel), so the text is font_size × scale
  // pixels tall whatever the screen resolution.
  pango_font_description_set_absolute_size(font.get(), font_size * scale * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font.get());

  // Every line box is exactly the line height; Pango puts the baseline at
  // top + (height - (ascent + descent)) / 2 + ascent.
  std::unique_ptr<PangoAttrList, AttrListUnref> attributes(pango_attr_list_new());
  pango_attr_list_insert(
      attributes.get(),
      pango_attr_line_height_new_absolute(saturate<int>(std::round(line_height * PANGO_SCALE))));
  pango_layout_set_attributes(layout.get(), attributes.get());

  // The wrap width is given in Pango units and rounded down, so no line is laid out wider than the
  // rectangle in pixels.
  pango_layout_set_width(layout.get(), saturate<int>(std::floor(width * PANGO_SCALE)));
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  // The byte length is passed, so the view need not end with a NUL.
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));

  const GlyphPlacement placement = glyph_placement(pixmap, rect, scale);
  GlyphCache& glyphs = renderer.glyphs();
  std::unique_ptr<PangoLayoutIter, IterFree> iter(pango_layout_get_iter(layout.get()));
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter.get());
    // In a do-while, continue jumps to the loop condition, so the iterator still advances past a
    // skipped run.
    if (run == nullptr) continue;  // the end of a line
    GlyphKey key;
    // Runs whose font is not fontconfig-backed, or that lack a file or size, are not drawn.
    if (!font_key(run->item->analysis.font, key)) continue;
    PangoRectangle logical;
    pango_layout_iter_get_run_extents(iter.get(), nullptr, &logical);
    const int baseline = pango_layout_iter_get_baseline(iter.get());
    // Run extents and the baseline are in Pango units relative to the layout's top left.
    int pen_x = logical.x;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const PangoGlyphInfo& info = run->glyphs->glyphs[i];
      const int x = pen_x + info.geometry.x_offset;
      pen_x += info.geometry.width;
      // pen_x has already advanced, so skipped glyphs (empty ones and missing-character boxes)
      // still take up their width.
      if (info.glyph == PANGO_GLYPH_EMPTY || (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0) continue;
      key.glyph = info.glyph;
      const GlyphRaster* raster = glyphs.raster(key);
      if (raster == nullptr) continue;
      const std::int32_t origin_x =
          saturate<std::int32_t>(std::floor(static_cast<double>(x) / PANGO_SCALE + 0.5));
      const std::int32_t origin_y = saturate<std::int32_t>(
          std::trunc(static_cast<double>(baseline + info.geometry.y_offset) / PANGO_SCALE));
      // The layout's origin is the placement's top-left pixel; the 64-bit sums cannot overflow.
      blend_raster(placement, *raster, std::int64_t{placement.left} + origin_x,
                   std::int64_t{placement.top} + origin_y);
    }
  } while (pango_layout_iter_next_run(iter.get()));
}

}  // namespace updater_bootstrap::gui::render
