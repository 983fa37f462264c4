/*
 * Rasterises glyphs with FreeType on first request and keeps them, failures included, in a map
 * keyed by GlyphKey. Impl owns the FreeType library, one open face per file and index pair, and
 * the rasters; the destructor closes the faces before releasing the library. Whatever gray, mono
 * or BGRA bitmap FreeType produces is converted into one 8-bit coverage image.
 */
#include "src/gui/render/glyph_cache.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <optional>
#include <utility>

namespace updater_bootstrap::gui::render {

struct GlyphCache::Impl {
  FT_Library library = nullptr;
  // Faces stay open for the cache's life; null marks a file that failed.
  std::map<std::pair<std::string, int>, FT_Face> faces;
  std::map<GlyphKey, std::optional<GlyphRaster>> rasters;

  Impl() {
    // When initialisation fails the library stays null, so every face lookup yields null and no
    // glyph gets a raster.
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~Impl() {
    for (auto& [name, face] : faces) {
      if (face != nullptr) FT_Done_Face(face);
    }
    if (library != nullptr) FT_Done_FreeType(library);
  }

  FT_Face face(const std::string& file, int index) {
    // The null entry is inserted first, so a file that fails to open is tried only once.
    auto [it, inserted] = faces.try_emplace({file, index}, nullptr);
    if (inserted && library != nullptr) {
      FT_Face opened = nullptr;
      if (FT_New_Face(library, file.c_str(), index, &opened) == 0) it->second = opened;
    }
    return it->second;
  }

  std::optional<GlyphRaster> rasterise(const GlyphKey& key) {
    FT_Face ft_face = face(key.font_file, key.face_index);
    if (ft_face == nullptr) return std::nullopt;
    // A char width of 0 means the same as the height, and resolution 0 means 72 dpi, where 26.6
    // points equal pixels.
    if (FT_Set_Char_Size(ft_face, 0, key.size_26_6, 0, 0) != 0) return std::nullopt;
    // FT_LOAD_COLOR lets colour bitmap fonts load as BGRA, which is handled below.
    if (FT_Load_Glyph(ft_face, key.glyph, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT | FT_LOAD_COLOR) !=
        0) {
      return std::nullopt;
    }
    FT_GlyphSlot slot = ft_face->glyph;
    // Bitmap glyphs already have an image; outlines are rendered into 8-bit anti-aliased gray.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
      return std::nullopt;
    }
    const FT_Bitmap& bitmap = slot->bitmap;
    // Glyphs with an empty bitmap, such as a space, get no raster.
    if (bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;

    GlyphRaster raster{
        .left = slot->bitmap_left,
        .top = slot->bitmap_top,
        .width = bitmap.width,
        .height = bitmap.rows,
        .coverage = std::vector<std::uint8_t>(std::size_t{bitmap.width} * bitmap.rows),
    };
    for (unsigned y = 0; y < bitmap.rows; ++y) {
      // The pitch is negative for bottom-up bitmaps.
      const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
      std::uint8_t* out = raster.coverage.data() + std::size_t{y} * bitmap.width;
      for (unsigned x = 0; x < bitmap.width; ++x) {
        switch (bitmap.pixel_mode) {
          case FT_PIXEL_MODE_GRAY:
            out[x] = row[x];
            break;
          case FT_PIXEL_MODE_MONO:
            // Bit 7 of each byte is the leftmost pixel: x = 10 reads byte 1 with mask 0x80 >> 2 =
            // 0x20.
            out[x] = (row[x / 8] & (0x80 >> (x % 8))) != 0 ? 255 : 0;
            break;
          case FT_PIXEL_MODE_BGRA:
            // A colour image: only its alpha is used.
            out[x] = row[x * 4 + 3];
            break;
          default:
            // Subpixel masks are not drawn.
            return std::nullopt;
        }
      }
    }
    return raster;
  }
};

GlyphCache::GlyphCache() : impl_(std::make_unique<Impl>()) {}
GlyphCache::GlyphCache(GlyphCache&& other) noexcept = default;
GlyphCache& GlyphCache::operator=(GlyphCache&& other) noexcept = default;
GlyphCache::~GlyphCache() = default;

const GlyphRaster* GlyphCache::raster(const GlyphKey& key) {
  auto it = impl_->rasters.find(key);
  // The result is stored even when it is nullopt, so a glyph that fails is not rasterised again.
  if (it == impl_->rasters.end()) it = impl_->rasters.emplace(key, impl_->rasterise(key)).first;
  // The pointer stays valid while the cache lives, because inserting into a std::map never moves
  // existing elements.
  return it->second ? &*it->second : nullptr;
}

// Failed glyphs count too, as they hold entries.
std::size_t GlyphCache::size() const { return impl_->rasters.size(); }

}  // namespace updater_bootstrap::gui::render
