/*
 * Owns the pixman a8r8g8b8 buffer behind Pixmap and converts straight Rgba8 colours into the
 * premultiplied word and the 16-bit pixman colour. A Pixmap holds one image reference and caches
 * its data pointer; the reference is released by the destructor or by move-assignment. A
 * moved-from Pixmap holds nulls and zero sizes, so destroying it does nothing.
 */
#include "src/gui/render/pixmap.hpp"

#include <algorithm>
#include <climits>
#include <utility>

namespace updater_bootstrap::gui::render {

namespace {

std::uint32_t premultiply(std::uint8_t channel, std::uint8_t alpha) {
  // Rounds down: channel 200 at alpha 128 gives 25600 / 255 = 100.
  return std::uint32_t{channel} * alpha / 255;
}

}  // namespace

std::uint32_t premultiplied_word(Rgba8 colour) {
  // Example: Rgba8{255, 0, 0, 128} gives 0x80800000.
  return std::uint32_t{colour.alpha} << 24 | premultiply(colour.red, colour.alpha) << 16 |
         premultiply(colour.green, colour.alpha) << 8 | premultiply(colour.blue, colour.alpha);
}

pixman_color_t pixman_colour(Rgba8 colour) {
  // pixman keeps the top 8 bits of each 16-bit channel: v * 257 gives v back.
  const auto wide = [](std::uint32_t v) { return static_cast<std::uint16_t>(v * 257); };
  return pixman_color_t{
      .red = wide(premultiply(colour.red, colour.alpha)),
      .green = wide(premultiply(colour.green, colour.alpha)),
      .blue = wide(premultiply(colour.blue, colour.alpha)),
      .alpha = wide(colour.alpha),
  };
}

std::optional<Pixmap> Pixmap::create(std::uint32_t width, std::uint32_t height) {
  // pixman takes int sizes and keeps the whole buffer below INT_MAX bytes.
  if (width == 0 || height == 0) return std::nullopt;
  // Example: 32768 × 16384 × 4 = 2^31, one byte over INT_MAX, so it is refused.
  if (std::uint64_t{width} * height * 4 > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  // Without bits pixman allocates zeroed rows of exactly width words.
  pixman_image_t* image = pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(width),
                                                   static_cast<int>(height), nullptr, 0);
  if (image == nullptr) return std::nullopt;
  return Pixmap(image, width, height);
}

Pixmap::Pixmap(pixman_image_t* image, std::uint32_t width, std::uint32_t height)
    : image_(image), data_(pixman_image_get_data(image)), width_(width), height_(height) {}

Pixmap::Pixmap(Pixmap&& other) noexcept
    : image_(std::exchange(other.image_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

Pixmap& Pixmap::operator=(Pixmap&& other) noexcept {
  // A self-move would otherwise release the image and then keep a dangling pointer to it.
  if (this != &other) {
    if (image_ != nullptr) pixman_image_unref(image_);
    image_ = std::exchange(other.image_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

Pixmap::~Pixmap() {
  if (image_ != nullptr) pixman_image_unref(image_);
}

void Pixmap::fill(Rgba8 colour) {
  const auto words = pixels();
  // The premultiplied word is computed once and copied into every pixel.
  std::fill(words.begin(), words.end(), premultiplied_word(colour));
}

}  // namespace updater_bootstrap::gui::render
