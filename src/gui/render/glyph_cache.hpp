#pragma once

// Glyph rasters from FreeType, kept across frames. A glyph is named by its
// font file and face index, its pixel size and its glyph id.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace updater_bootstrap::gui::render {

// One glyph's coverage image, 0-255 per pixel, row-major. left and top place
// the image's top left relative to the glyph origin on the baseline (top
// counts upwards, as FreeType does).
struct GlyphRaster {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;
};

struct GlyphKey {
  std::string font_file;
  int face_index = 0;
  // Pixel size in 1/64 pixel.
  long size_26_6 = 0;
  std::uint32_t glyph = 0;

  bool operator<(const GlyphKey& other) const {
    return std::tie(font_file, face_index, size_26_6, glyph) <
           std::tie(other.font_file, other.face_index, other.size_26_6, other.glyph);
  }
};

class GlyphCache {
 public:
  GlyphCache();
  GlyphCache(GlyphCache&& other) noexcept;
  GlyphCache& operator=(GlyphCache&& other) noexcept;
  ~GlyphCache();

  // The glyph's raster, rasterised on first use; null when the glyph has no
  // image (a space, a subpixel mask, a font or glyph FreeType cannot load).
  const GlyphRaster* raster(const GlyphKey& key);

  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace updater_bootstrap::gui::render
