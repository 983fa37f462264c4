/*
 * Draws one frame of the setup window in software and presents it. draw_and_present builds a 360 x
 * 380 logical content pixmap at the layout's scale, then draws onto it in order: background, the
 * animation frame picked by the time since animation_start, the title, the status line, then
 * either the error text or the progress bar, and then the visible buttons. It centres that pixmap
 * on a window-sized one at the layout's offsets, copies the pixels into the surface buffer with
 * the alpha byte cleared, and presents. render_frame turns any failure into window_error and an
 * exit request to the loop.
 */
#include "src/gui/render/render_frame.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/gui/render/draw.hpp"
#include "src/gui/render/renderer.hpp"
#include "support/broken_invariant.hpp"
#include "support/result.hpp"

namespace updater_bootstrap::gui::render {

namespace {

constexpr const char* kTitle = "Quillar Setup";
constexpr const char* kPausedStatus = "Installation paused";
constexpr const char* kErrorMessage =
    "We couldn\u2019t install Quillar. Check your connection and disk space, then try again.";
constexpr const char* kAllocationFailure = "Could not allocate installer surface";

// The 160-pixel frames are shown 200 logical pixels wide.
constexpr float kFrameScale = 1.25f;
// The bar's box in logical pixels: x from 90 to 270, y from 244 to 252.
constexpr float kBarX = 90;
constexpr float kBarY = 244;
constexpr float kBarWidth = 180;
constexpr float kBarHeight = 8;

// Deleter for unique_ptr, so the wrapping image's reference is dropped on every return path.
struct ImageUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};

// The frame scaled by 1.25 s and moved to (80 s, 14 s), bilinear.
void draw_animation_frame(Pixmap& content, const Pixmap& frame, float s) {
  // Logical placement times the layout scale; at s = 2 the frame covers 400 physical pixels,
  // starting at (160, 28).
  const double scale = static_cast<double>(kFrameScale) * s;
  const double dx = 80.0f * s;
  const double dy = 14.0f * s;
  // pixman maps destination pixels back into the source.
  pixman_f_transform_t inverse;
  pixman_f_transform_init_identity(&inverse);
  // The inverse maps destination x to (x - dx) / scale; at s = 1, destination 80 reads source 0
  // and destination 280 reads source 160.
  inverse.m[0][0] = 1 / scale;
  inverse.m[0][2] = -dx / scale;
  inverse.m[1][1] = 1 / scale;
  inverse.m[1][2] = -dy / scale;
  pixman_transform_t transform;
  // A matrix that cannot be turned into pixman's fixed-point form draws no frame at all.
  if (pixman_transform_from_pixman_f_transform(&transform, &inverse) == 0) return;
  // A source image of its own, so the frame's pixmap stays untransformed.
  std::unique_ptr<pixman_image_t, ImageUnref> source(pixman_image_create_bits(
      PIXMAN_a8r8g8b8, static_cast<int>(frame.width()), static_cast<int>(frame.height()),
      const_cast<std::uint32_t*>(frame.pixels().data()), static_cast<int>(frame.width() * 4)));
  if (!source) return;
  pixman_image_set_transform(source.get(), &transform);
  pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Outside the frame the source is transparent, so OVER leaves the content there as it was.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_NONE);
  // Only the destination pixels the scaled frame can touch.
  const double extent = frame.width() * scale;
  // Clip box widened by one pixel on each side for the bilinear filter's reach, then clamped to
  // the content; at s = 1 it is x 79..281, y 13..215.
  const int x0 = std::max(0, static_cast<int>(std::floor(dx)) - 1);
  const int y0 = std::max(0, static_cast<int>(std::floor(dy)) - 1);
  const int x1 =
      std::min(static_cast<int>(content.width()), static_cast<int>(std::ceil(dx + extent)) + 1);
  const int y1 = std::min(static_cast<int>(content.height()),
                          static_cast<int>(std::ceil(dy + frame.height() * scale)) + 1);
  // Nothing to compose when the frame falls wholly outside the content.
  if (x1 <= x0 || y1 <= y0) return;
  // Source and destination origins match, because the transform already maps destination
  // coordinates into the frame.
  pixman_image_composite32(PIXMAN_OP_OVER, source.get(), nullptr, content.image(), x0, y0, 0, 0, x0,
                           y0, x1 - x0, y1 - y0);
}

// Layers from back to front: full-width track, download fill, install fill, one-pixel highlight.
// Fill widths scale with the percent; download 50 and install 25 give fills of 90 and 45 logical
// pixels.
void draw_progress_bar(Pixmap& content, const ProgressPercentages& percentages, float s) {
  const float download = static_cast<float>(percentages.download_percent);
  const float install = static_cast<float>(percentages.install_percent);
  fill_rounded_rect(content, {kBarX, kBarY, kBarWidth, kBarHeight}, kProgressTrackColour, 4, s);
  fill_rounded_rect(content, {kBarX, kBarY, kBarWidth * download / 100, kBarHeight},
                    kDownloadFillColour, 4, s);
  fill_rounded_rect(content, {kBarX, kBarY, kBarWidth * install / 100, kBarHeight},
                    kInstallFillColour, 4, s);
  // The highlight begins 4 pixels in and is 8 shorter than the install fill, so it stays clear of
  // the rounded ends.
  fill_rounded_rect(content, {94, kBarY, kBarWidth * install / 100 - 8, 1}, kInstallHighlightColour,
                    0, s);
}

// Errors from allocation, resize, buffer or present are returned as text and stop the frame at
// that step.
support::Result<void, std::string> draw_and_present(SetupWindowApp& app, MonotonicInstant now) {
  const WindowLayout layout = compute_layout(app);
  // A zero-sized window succeeds without touching the surface.
  if (layout.width == 0 || layout.height == 0) return {};
  if (!app.renderer)
    support::broken_invariant("invariant: the window is drawn without its renderer");
  if (!app.surface) support::broken_invariant("invariant: the window is drawn without its surface");
  Renderer& renderer = *app.renderer;
  const WindowState& state = app.state;

  const float s = static_cast<float>(layout.scale);
  // Each side is kept at least 1 pixel; at s = 0.5 the content is 180 x 190.
  auto content =
      Pixmap::create(std::max(round_to_u32(360 * s), 1u), std::max(round_to_u32(380 * s), 1u));
  if (!content) return support::fail(std::string(kAllocationFailure));
  content->fill(kBackgroundColour);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - app.animation_start);
  // An index past the loaded frames draws no animation.
  if (const std::size_t index = animation_frame_index(elapsed); index < renderer.frames().size()) {
    draw_animation_frame(*content, renderer.frames()[index], s);
  }

  draw_text(renderer, *content, kTitle, {20, 8, 320, 24}, 14, s);
  // An error replaces the summary text with the paused status; the error text then takes the bar's
  // place.
  draw_text(renderer, *content, state.error ? kPausedStatus : state.summary.text,
            {20, 208, 320, 28}, 16, s);
  if (state.error) {
    draw_text(renderer, *content, kErrorMessage, {28, 244, 304, 66}, 12, s);
  } else if (state.summary.percentages) {
    draw_progress_bar(*content, *state.summary.percentages, s);
  }

  for (const ButtonGeometry& button : visible_buttons(state)) {
    const float x = static_cast<float>(button.x);
    const float w = static_cast<float>(button.width);
    // Any button other than Retry is drawn as Cancel.
    const bool retry = button.id == kRetryNode;
    fill_rounded_rect(*content, {x, 324, w, 32}, retry ? kRetryButtonColour : kCancelButtonColour,
                      4, s);
    if (state.focused == button.id) {
      // A one-pixel line inset 4 on each side, 2 pixels above the bottom of the 32-high button.
      fill_rounded_rect(*content, {x + 4, 354, w - 8, 1}, kFocusLineColour, 0, s);
    }
    draw_text(renderer, *content, retry ? "Retry" : "Cancel", {x, 331, w, 25}, 14, s);
  }

  auto window = Pixmap::create(layout.width, layout.height);
  if (!window) return support::fail(std::string(kAllocationFailure));
  // The background fill gives the margins around the centred content the same colour.
  window->fill(kBackgroundColour);
  pixman_image_set_filter(content->image(), PIXMAN_FILTER_NEAREST, nullptr, 0);
  // The content is placed at the rounded offsets; anything past the window's edge is clipped.
  pixman_image_composite32(PIXMAN_OP_OVER, content->image(), nullptr, window->image(), 0, 0, 0, 0,
                           round_to_i32(layout.offset_x), round_to_i32(layout.offset_y),
                           static_cast<int>(content->width()), static_cast<int>(content->height()));
  // The content is composited and no longer needed, so it is freed before the surface work.
  content.reset();

  // The surface is resized to the window before its buffer is taken, so the buffer matches the
  // layout.
  if (auto resized = app.surface->resize(layout.width, layout.height); !resized) {
    return support::fail(std::move(resized.error()));
  }
  auto buffer = app.surface->buffer();
  if (!buffer) return support::fail(std::move(buffer.error()));
  const auto source = window->pixels();
  // Only the overlap is copied if the buffer and the window pixmap differ in length.
  const std::size_t count = std::min(buffer->size(), source.size());
  std::transform(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(count),
                 buffer->begin(), [](std::uint32_t pixel) { return pixel & 0x00FFFFFFu; });
  if (auto presented = app.surface->present(); !presented) {
    return support::fail(std::move(presented.error()));
  }
  return {};
}

}  // namespace

void render_frame(SetupWindowApp& app, window_toolkit::ActiveEventLoop& loop,
                  MonotonicInstant now) {
  // On success nothing else changes; on failure the loop is asked to end and the error text is
  // kept for the caller.
  if (auto drawn = draw_and_present(app, now); !drawn) {
    app.window_error = std::move(drawn.error());
    loop.exit();
  }
}

void render_frame(SetupWindowApp& app, window_toolkit::ActiveEventLoop& loop) {
  // The animation clock is the monotonic steady_clock.
  render_frame(app, loop, std::chrono::steady_clock::now());
}

}  // namespace updater_bootstrap::gui::render
