/*
 * Checks the bundled animation in three ways. It checks how elapsed time picks one of twenty-two
 * frames. It checks that the embedded PNG strip decodes into 160 x 160 premultiplied frames
 * matching an independent libpng decode. It checks that corrupt, empty or wrongly sized input is
 * refused with a message. libpng's simplified API both reads the reference pixels and writes
 * synthetic strips, so the code under test is compared against a second decoder.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "src/gui/render/animation_frames.hpp"
#include "src/gui/render/animation_strip.hpp"

namespace updater_bootstrap::gui::render {
namespace {

using std::chrono::milliseconds;

// Each frame lasts 50 ms and the cycle wraps after 1100 ms. For example, 1099 / 50 gives 21, 1100
// returns to 0 and 1150 gives 1. A negative elapsed time gives frame 0.
TEST(AnimationFrameIndex, FiftyMillisecondsPerFrameOverTwentyTwoFrames) {
  const struct {
    milliseconds elapsed;
    std::size_t index;
  } cases[] = {
      {milliseconds(0), 0},     {milliseconds(49), 0},   {milliseconds(50), 1},
      {milliseconds(1099), 21}, {milliseconds(1100), 0}, {milliseconds(1150), 1},
      {milliseconds(-5), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(animation_frame_index(c.elapsed), c.index) << c.elapsed.count() << " ms";
  }
}

// The strip as straight RGBA, decoded independently of the code under test.
std::vector<std::uint8_t> straight_rgba(std::span<const std::uint8_t> png, png_uint_32& width) {
  // The simplified libpng API needs a zeroed struct with its version set before begin_read.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0);
  // Requesting RGBA makes libpng expand the palette and tRNS into straight, non-premultiplied
  // bytes, four per pixel.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr), 0);
  width = image.width;
  return rgba;
}

TEST(DecodeAnimationFrames, TheEmbeddedStripGivesTwentyTwoPremultipliedFrames) {
  const auto png = animation_strip_png();
  // A palette image with transparency.
  ASSERT_GT(png.size(), 33u);
  // Byte 25 is the IHDR colour type and 3 means indexed palette. The size check above ensures the
  // signature and the whole IHDR chunk, 33 bytes, are present.
  EXPECT_EQ(png[25], 3) << "colour type";
  const std::string_view trns = "tRNS";
  EXPECT_NE(std::search(png.begin(), png.end(), trns.begin(), trns.end()), png.end());

  auto frames = decode_animation_frames(png);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 22u);

  png_uint_32 width = 0;
  const auto rgba = straight_rgba(png, width);
  // 3520 is 22 frames of 160 pixels laid side by side.
  ASSERT_EQ(width, 3520u);
  bool found_translucent_accent = false;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const Pixmap& frame = (*frames)[i];
    ASSERT_EQ(frame.width(), 160u);
    ASSERT_EQ(frame.height(), 160u);
    for (std::uint32_t y = 0; y < 160; ++y) {
      for (std::uint32_t x = 0; x < 160; ++x) {
        // Frame i occupies strip columns 160 i to 160 i + 159; for example, frame 2 at x 5 reads
        // strip column 325.
        const std::uint8_t* p = &rgba[(std::size_t{y} * width + 160 * i + x) * 4];
        const std::uint32_t a = p[3];
        // Premultiplied ARGB with alpha in the top byte, each colour scaled by a / 255 rounded
        // down.
        const std::uint32_t expected =
            a << 24 | (p[0] * a / 255) << 16 | (p[1] * a / 255) << 8 | p[2] * a / 255;
        ASSERT_EQ(frame.at(x, y), expected) << "frame " << i << " at " << x << "," << y;
        // The accent (88, 101, 242) at alpha 51: 17.6, 20.2 and 48.4 round down.
        if (frame.at(x, y) == 0x33111430) found_translucent_accent = true;
      }
    }
  }
  // Ensures at least one semi-transparent pixel was compared, so premultiplication was exercised
  // and not only opaque or clear pixels.
  EXPECT_TRUE(found_translucent_accent);
  // The artwork moves: consecutive frames differ.
  EXPECT_FALSE(std::equal((*frames)[0].pixels().begin(), (*frames)[0].pixels().end(),
                          (*frames)[1].pixels().begin()));
}

// Writes a valid RGBA PNG of any size, filled with 0x80 bytes. The first call with no buffer only
// learns the size, the second writes, and resize trims to the bytes actually written.
std::vector<std::uint8_t> encode_png(png_uint_32 width, png_uint_32 height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> png(size);
  EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  png.resize(size);
  return png;
}

TEST(DecodeAnimationFrames, BrokenInputGivesTheDecodersText) {
  const auto strip = animation_strip_png();
  std::vector<std::uint8_t> garbage(200, 0x42);
  // Half the strip cuts the image data short, so decoding fails partway through.
  std::vector<std::uint8_t> truncated(strip.begin(), strip.begin() + strip.size() / 2);
  std::vector<std::uint8_t> bad_crc(strip.begin(), strip.end());
  // Flipping a byte breaks that chunk's CRC, so libpng rejects it.
  bad_crc[40] ^= 0xFF;  // inside PLTE
  for (const auto& input : {garbage, truncated, bad_crc, std::vector<std::uint8_t>{}}) {
    auto frames = decode_animation_frames(input);
    ASSERT_FALSE(frames);
    EXPECT_FALSE(frames.error().empty());
  }
}

// 3360 is 21 frames and 161 is one row too tall. The message states both the actual and the
// expected size.
TEST(DecodeAnimationFrames, AStripOfAnotherSizeIsRefused) {
  auto frames = decode_animation_frames(encode_png(3360, 160));
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error(), "Animation strip is 3360 x 160 pixels, expected 3520 x 160");
  frames = decode_animation_frames(encode_png(3520, 161));
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error(), "Animation strip is 3520 x 161 pixels, expected 3520 x 160");
}

}  // namespace
}  // namespace updater_bootstrap::gui::render
