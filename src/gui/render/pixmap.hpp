#pragma once

// A pixel image for drawing: premultiplied a8r8g8b8 (one 32-bit word
// 0xAARRGGBB per pixel), rows one after the other without gaps, backed by a
// pixman image.

#include <pixman.h>

#include <cstdint>
#include <optional>
#include <span>

namespace updater_bootstrap::gui::render {

// A colour with straight (not premultiplied) channels, 0-255.
struct Rgba8 {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba8&) const = default;
};

// The premultiplied word of a pixel: each colour channel c * alpha / 255,
// rounded down.
std::uint32_t premultiplied_word(Rgba8 colour);

// A pixman solid-fill colour of the premultiplied value.
pixman_color_t pixman_colour(Rgba8 colour);

class Pixmap {
 public:
  // A transparent pixmap, or nullopt when the size is 0 or too large to
  // allocate.
  static std::optional<Pixmap> create(std::uint32_t width, std::uint32_t height);

  Pixmap(Pixmap&& other) noexcept;
  Pixmap& operator=(Pixmap&& other) noexcept;
  Pixmap(const Pixmap&) = delete;
  Pixmap& operator=(const Pixmap&) = delete;
  ~Pixmap();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // width * height words, row-major.
  std::span<std::uint32_t> pixels() { return {data_, std::size_t{width_} * height_}; }
  std::span<const std::uint32_t> pixels() const { return {data_, std::size_t{width_} * height_}; }
  std::uint32_t& at(std::uint32_t x, std::uint32_t y) { return data_[std::size_t{y} * width_ + x]; }
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    return data_[std::size_t{y} * width_ + x];
  }

  // Every pixel set to the colour.
  void fill(Rgba8 colour);

  pixman_image_t* image() const { return image_; }

 private:
  Pixmap(pixman_image_t* image, std::uint32_t width, std::uint32_t height);

  pixman_image_t* image_ = nullptr;
  std::uint32_t* data_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace updater_bootstrap::gui::render
