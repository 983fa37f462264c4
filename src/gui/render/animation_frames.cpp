/*
 * Decodes the compiled-in PNG strip into 22 premultiplied pixmaps and picks which one plays.
 * libpng's simplified API reads the strip into straight 8-bit RGBA, the size is checked against 22
 * frames of 160 pixels, and each 160-pixel-wide column block is copied into its own Pixmap through
 * premultiplied_word. animation_frame_index cycles through the frames every 22 × 50 = 1100 ms.
 */
#include "src/gui/render/animation_frames.hpp"

#include <png.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace updater_bootstrap::gui::render {

namespace {

constexpr std::uint32_t kStripWidth = kAnimationFrameSize * kAnimationFrameCount;
constexpr std::uint32_t kStripHeight = kAnimationFrameSize;

// Frees the decoder's state on every early return; png_image_finish_read
// frees it itself, after which this does nothing.
struct PngImageGuard {
  png_image* image;
  ~PngImageGuard() { png_image_free(image); }
};

std::string decoder_error(const png_image& image) {
  // An empty message means libpng reported failure without any text.
  return image.message[0] != '\0' ? std::string(image.message) : "Could not decode the PNG image";
}

}  // namespace

support::Result<std::vector<Pixmap>, std::string> decode_animation_frames(
    std::span<const std::uint8_t> png) {
  // libpng's simplified API reports errors through image.message instead of
  // longjmp-ing through our frames.
  png_image image;
  // The simplified API needs a zeroed structure with only the version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  PngImageGuard guard{&image};
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return support::fail(decoder_error(image));
  }
  if (image.width != kStripWidth || image.height != kStripHeight) {
    return support::fail(fmt::format("Animation strip is {} x {} pixels, expected {} x {}",
                                     image.width, image.height, kStripWidth, kStripHeight));
  }
  // Setting the format between begin_read and finish_read asks libpng to convert whatever the file
  // holds into RGBA.
  image.format = PNG_FORMAT_RGBA;
  // Straight 8-bit RGBA, 4 bytes per pixel, rows without gaps.
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the packed stride, matching PNG_IMAGE_SIZE; the null
  // background and colormap are unused for RGBA.
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
    return support::fail(decoder_error(image));
  }

  std::vector<Pixmap> frames;
  frames.reserve(kAnimationFrameCount);
  for (std::uint32_t i = 0; i < kAnimationFrameCount; ++i) {
    auto frame = Pixmap::create(kAnimationFrameSize, kAnimationFrameSize);
    if (!frame) return support::fail(std::string("Could not allocate animation frame"));
    for (std::uint32_t y = 0; y < kAnimationFrameSize; ++y) {
      // Frame i starts i × 160 pixels into each strip row; for i = 2, y = 1 the offset is (3520 +
      // 320) × 4 = 15360 bytes.
      const std::uint8_t* row =
          rgba.data() + (std::size_t{y} * kStripWidth + std::size_t{i} * kAnimationFrameSize) * 4;
      for (std::uint32_t x = 0; x < kAnimationFrameSize; ++x) {
        const std::uint8_t* p = row + std::size_t{x} * 4;
        frame->at(x, y) = premultiplied_word(Rgba8{p[0], p[1], p[2], p[3]});
      }
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::size_t animation_frame_index(std::chrono::milliseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  // Dividing two durations gives a whole count: 1234 ms / 50 ms = 24, and 24 mod 22 plays frame 2.
  return static_cast<std::size_t>(elapsed / kAnimationFrameDuration) % kAnimationFrameCount;
}

}  // namespace updater_bootstrap::gui::render
