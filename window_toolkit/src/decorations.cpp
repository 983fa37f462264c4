/*
 * Builds and runs the frame the toolkit draws itself. frame_geometry lays out bar, buttons and
 * content from the content size and scale, and frame_part_at maps a frame point onto that layout.
 * FrameInput keeps the pointer state: motion sets what is hovered, and button acts on that hovered
 * part and on any held frame button to produce content events, display-server requests and redraw
 * flags. draw_title_bar paints the bar into a 0x00RRGGBB buffer from a FrameLook, whose hovered
 * and pressed fields take the same FramePart values FrameInput reports. crop_title trims a title's
 * coverage to its ink before it is drawn.
 */
#include "window_toolkit/src/decorations.hpp"

#include <algorithm>
#include <cmath>

namespace window_toolkit {

// Only the three title-bar buttons count.
bool is_frame_button(FramePart part) {
  return part == FramePart::Minimize || part == FramePart::Maximize || part == FramePart::Close;
}

// Every part that is not content, bar or button is one of the eight resize zones.
bool is_resize_edge(FramePart part) {
  return part != FramePart::Content && part != FramePart::TitleBar && !is_frame_button(part);
}

// Half-open: the right and bottom edges are outside, so two rects that touch, like adjacent
// buttons, never both contain a point.
bool PixelRect::contains(double px, double py) const {
  return px >= x && px < x + static_cast<double>(width) && py >= y &&
         py < y + static_cast<double>(height);
}

// At scale 1.25 this gives round(45) = 45; at scale 0.01, round(0.36) = 0, which is raised to 1.
std::uint32_t title_bar_pixels(double scale) {
  const double pixels = std::round(kTitleBarHeight * scale);
  return pixels >= 1 ? static_cast<std::uint32_t>(pixels) : 1;
}

// At 800 x 600 content and scale 1: bar 36, frame 800 x 636, close at x 764, maximize 728,
// minimize 692, content at y 36. Content narrower than three bar heights gives buttons negative x.
FrameGeometry frame_geometry(PhysicalSize content, double scale) {
  FrameGeometry geometry;
  geometry.scale = scale;
  const std::uint32_t bar = title_bar_pixels(scale);
  geometry.frame = {content.width, content.height + bar};
  geometry.bar = {0, 0, content.width, bar};
  const auto width = static_cast<std::int32_t>(content.width);
  const auto side = static_cast<std::int32_t>(bar);
  geometry.close = {width - side, 0, bar, bar};
  geometry.maximize = {width - 2 * side, 0, bar, bar};
  geometry.minimize = {width - 3 * side, 0, bar, bar};
  geometry.content = {0, side, content.width, content.height};
  return geometry;
}

// Resize zones are tested first, so at the frame's outer edge they win over the bar and its
// buttons. A corner is a point in one edge's border and within the corner distance of the edge
// across it: at scale 1, (3, 10) is in the left border with 10 < 16, so ResizeTopLeft, while (3,
// 100) is ResizeLeft.
FramePart frame_part_at(const FrameGeometry& geometry, bool maximized, double x, double y) {
  const double width = geometry.frame.width;
  const double height = geometry.frame.height;
  if (!maximized) {
    const double border = kResizeBorder * geometry.scale;
    const double corner = kResizeCorner * geometry.scale;
    const bool left = x < border;
    const bool right = x >= width - border;
    const bool top = y < border;
    const bool bottom = y >= height - border;
    if (left || right || top || bottom) {
      const bool near_left = x < corner;
      const bool near_right = x >= width - corner;
      const bool near_top = y < corner;
      const bool near_bottom = y >= height - corner;
      if ((top && near_left) || (left && near_top)) return FramePart::ResizeTopLeft;
      if ((top && near_right) || (right && near_top)) return FramePart::ResizeTopRight;
      if ((bottom && near_left) || (left && near_bottom)) return FramePart::ResizeBottomLeft;
      if ((bottom && near_right) || (right && near_bottom)) return FramePart::ResizeBottomRight;
      if (top) return FramePart::ResizeTop;
      if (bottom) return FramePart::ResizeBottom;
      // Neither top nor bottom, so the point is in the left or right border.
      return left ? FramePart::ResizeLeft : FramePart::ResizeRight;
    }
  }
  // The buttons lie inside the bar, so only points in the bar are tested against them; everything
  // else, including points outside a maximized frame, is Content.
  if (geometry.bar.contains(x, y)) {
    if (geometry.close.contains(x, y)) return FramePart::Close;
    if (geometry.maximize.contains(x, y)) return FramePart::Maximize;
    if (geometry.minimize.contains(x, y)) return FramePart::Minimize;
    return FramePart::TitleBar;
  }
  return FramePart::Content;
}

// While a content button is held the point counts as Content wherever it is, so a drag stays with
// the content.
FrameOutcome FrameInput::motion(const FrameGeometry& geometry, bool maximized, double x, double y) {
  FrameOutcome outcome;
  inside_ = true;
  const FramePart part =
      !content_buttons_.empty() ? FramePart::Content : frame_part_at(geometry, maximized, x, y);
  // A frame button held keeps the frame's pointer.
  const FramePart hovered =
      pressed_ != FramePart::Content && part == FramePart::Content ? FramePart::TitleBar : part;
  if (hovered != hovered_) {
    // Only the buttons look different when hovered, so moving between bar, edges and content needs
    // no redraw.
    outcome.redraw = is_frame_button(hovered) || is_frame_button(hovered_);
    hovered_ = hovered;
  }
  if (hovered_ == FramePart::Content) {
    in_content_ = true;
    outcome.events.push_back(
        window_event::CursorMoved{x - geometry.content.x, y - geometry.content.y});
  } else if (std::exchange(in_content_, false)) {
    outcome.events.push_back(window_event::CursorLeft{});
  }
  return outcome;
}

// Clearing pressed_ means a frame button released outside the window does nothing.
// content_buttons_ is kept, so a later release of such a button still reaches the content as
// Released.
FrameOutcome FrameInput::leave() {
  FrameOutcome outcome;
  inside_ = false;
  outcome.redraw = is_frame_button(hovered_) || pressed_ != FramePart::Content;
  hovered_ = FramePart::Content;
  pressed_ = FramePart::Content;
  if (std::exchange(in_content_, false)) outcome.events.push_back(window_event::CursorLeft{});
  return outcome;
}

// Releases come first: a code held by the content is released there, and a left release ends a
// held frame button, acting only when the pointer is still over that button (Maximize toggles).
// Presses are ignored outside the window and while a frame button is held.
FrameOutcome FrameInput::button(std::uint32_t code, MouseButton button, bool pressed,
                                std::uint32_t time_ms) {
  FrameOutcome outcome;
  const auto held = std::find(content_buttons_.begin(), content_buttons_.end(), code);
  if (!pressed) {
    if (held != content_buttons_.end()) {
      content_buttons_.erase(held);
      outcome.events.push_back(window_event::MouseInput{ElementState::Released, button});
      return outcome;
    }
    if (button == MouseButton::Left && pressed_ != FramePart::Content) {
      const FramePart released_on = std::exchange(pressed_, FramePart::Content);
      outcome.redraw = true;
      if (released_on == hovered_) {
        outcome.request = released_on == FramePart::Close      ? FrameRequest::Close
                          : released_on == FramePart::Minimize ? FrameRequest::Minimize
                                                               : FrameRequest::ToggleMaximized;
      }
    }
    return outcome;
  }
  if (!inside_) return outcome;
  if (hovered_ == FramePart::Content) {
    // The same code is recorded once, however many presses arrive for it.
    if (held == content_buttons_.end()) content_buttons_.push_back(code);
    outcome.events.push_back(window_event::MouseInput{ElementState::Pressed, button});
    return outcome;
  }
  if (pressed_ != FramePart::Content) return outcome;
  if (button == MouseButton::Right && hovered_ == FramePart::TitleBar) {
    outcome.request = FrameRequest::WindowMenu;
  } else if (button != MouseButton::Left) {
    return outcome;
  } else if (hovered_ == FramePart::TitleBar) {
    // Unsigned subtraction: presses at 1 000 and 1 300 ms differ by 300 ≤ 400, a double click; a
    // time earlier than the stored one wraps to a huge value and starts a new Move instead.
    if (last_title_press_ && time_ms - *last_title_press_ <= kDoubleClickMs) {
      // Cleared so a third quick press starts a Move, not another toggle.
      last_title_press_.reset();
      outcome.request = FrameRequest::ToggleMaximized;
    } else {
      last_title_press_ = time_ms;
      outcome.request = FrameRequest::Move;
    }
    return outcome;
  } else if (is_frame_button(hovered_)) {
    pressed_ = hovered_;
    outcome.redraw = true;
  } else {
    outcome.request = FrameRequest::Resize;
    outcome.edge = hovered_;
  }
  // Any other press, including a right click on the bar, breaks a pending double click.
  last_title_press_.reset();
  return outcome;
}

// Returns an empty image when coverage is shorter than width × height or has no ink. right and
// bottom are one past the last inked column and row: ink from (3, 1) to (5, 2) in a 10 × 4 image
// gives a 3 × 2 copy.
TitleImage crop_title(const TitleImage& image) {
  if (image.coverage.size() < std::size_t{image.width} * image.height) return {};
  std::uint32_t left = image.width;
  std::uint32_t right = 0;
  std::uint32_t top = image.height;
  std::uint32_t bottom = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.coverage[std::size_t{y} * image.width + x] == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x + 1);
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
  }
  // With no nonzero byte, left stays at width and right at 0.
  if (left >= right) return {};
  TitleImage cropped{right - left, bottom - top, {}};
  cropped.coverage.reserve(std::size_t{cropped.width} * cropped.height);
  for (std::uint32_t y = top; y < bottom; ++y) {
    const auto row = image.coverage.begin() + static_cast<std::ptrdiff_t>(y * image.width);
    cropped.coverage.insert(cropped.coverage.end(), row + left, row + right);
  }
  return cropped;
}

namespace {

// Blends each of the low three bytes separately and leaves the top byte 0: 0x000000 under 0xffffff
// at alpha 0.5 gives lround(127.5) = 128 per byte, 0x808080.
std::uint32_t mix(std::uint32_t under, std::uint32_t over, double alpha) {
  std::uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const double a = (under >> shift) & 0xff;
    const double b = (over >> shift) & 0xff;
    out |= static_cast<std::uint32_t>(std::lround(a + (b - a) * alpha)) << shift;
  }
  return out;
}

// A line from (x0, y0) to (x1, y1) in frame pixels.
struct Segment {
  double x0, y0, x1, y1;
};

// Anti-aliased strokes of `width` pixels, their coverage taken per pixel as
// the largest of any stroke's.
void stroke(std::span<std::uint32_t> rows, std::uint32_t row_width, const PixelRect& box,
            std::span<const Segment> segments, double width, std::uint32_t colour) {
  // Coverage is one within half - 0.5 of the nearest segment and fades to zero one pixel further:
  // with width 2, a pixel centre 0.5 away is fully covered, one 1.25 away gets 0.25 and one 1.5
  // away none.
  const double half = width / 2;
  // Only the pixels the strokes can reach, within the box.
  double x0 = box.x + static_cast<double>(box.width);
  // The start values are the box's far and near edges, so the scan area is the segments' extent
  // padded by half + 1 before and half + 2 after, then clamped to the box; pixel indices are
  // relative to the box.
  double y0 = box.y + static_cast<double>(box.height);
  double x1 = box.x;
  double y1 = box.y;
  for (const Segment& s : segments) {
    x0 = std::min({x0, s.x0, s.x1});
    y0 = std::min({y0, s.y0, s.y1});
    x1 = std::max({x1, s.x0, s.x1});
    y1 = std::max({y1, s.y0, s.y1});
  }
  const auto first_x =
      static_cast<std::uint32_t>(std::clamp(x0 - half - 1 - box.x, 0.0, 1.0 * box.width));
  const auto first_y =
      static_cast<std::uint32_t>(std::clamp(y0 - half - 1 - box.y, 0.0, 1.0 * box.height));
  const auto end_x =
      static_cast<std::uint32_t>(std::clamp(x1 + half + 2 - box.x, 0.0, 1.0 * box.width));
  const auto end_y =
      static_cast<std::uint32_t>(std::clamp(y1 + half + 2 - box.y, 0.0, 1.0 * box.height));
  for (std::uint32_t py = first_y; py < end_y; ++py) {
    for (std::uint32_t px = first_x; px < end_x; ++px) {
      const double cx = box.x + px + 0.5;
      const double cy = box.y + py + 0.5;
      double coverage = 0;
      for (const Segment& s : segments) {
        const double dx = s.x1 - s.x0;
        const double dy = s.y1 - s.y0;
        const double length = dx * dx + dy * dy;
        // The segment point nearest the pixel centre; a zero-length segment is measured to its
        // start point.
        const double t =
            length > 0 ? std::clamp(((cx - s.x0) * dx + (cy - s.y0) * dy) / length, 0.0, 1.0) : 0;
        const double distance = std::hypot(cx - (s.x0 + t * dx), cy - (s.y0 + t * dy));
        coverage = std::max(coverage, std::clamp(half + 0.5 - distance, 0.0, 1.0));
      }
      if (coverage <= 0) continue;
      const auto x = static_cast<std::size_t>(box.x) + px;
      const auto y = static_cast<std::size_t>(box.y) + py;
      // Columns past the buffer's row width are skipped.
      if (x >= row_width) continue;
      std::uint32_t& pixel = rows[y * row_width + x];
      pixel = mix(pixel, colour, coverage);
    }
  }
}

// Columns are clipped to the range from max(box.x, 0) to row_width, so a button pushed left of the
// frame is drawn only from column 0; rows run from box.y for box.height.
void fill(std::span<std::uint32_t> rows, std::uint32_t row_width, const PixelRect& box,
          std::uint32_t colour) {
  const auto x0 = static_cast<std::uint32_t>(std::max(box.x, 0));
  const std::uint32_t x1 = std::min<std::uint32_t>(row_width, box.x + box.width);
  for (std::uint32_t y = 0; y < box.height; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      rows[(std::size_t{static_cast<std::uint32_t>(box.y)} + y) * row_width + x] = colour;
    }
  }
}

// The pressed look shows only while the held button is also hovered, and the hover look only while
// nothing is held. The glyphs are stroked round(scale) pixels wide, at least 1, around the box
// centre: at scale 1 the close box at x 764 has its centre at (782, 18) and r 5.
void draw_button(std::span<std::uint32_t> rows, const FrameGeometry& geometry, FramePart part,
                 const FrameLook& look, std::uint32_t colour) {
  const PixelRect& box = part == FramePart::Close      ? geometry.close
                         : part == FramePart::Maximize ? geometry.maximize
                                                       : geometry.minimize;
  const std::uint32_t row_width = geometry.bar.width;
  if (look.pressed == part && look.hovered == part) {
    fill(rows, row_width, box, kButtonPressedColour);
  } else if (look.hovered == part && look.pressed == FramePart::Content) {
    fill(rows, row_width, box, kButtonHoverColour);
  }
  // The glyphs fill 10 x 10 logical pixels in the button's middle.
  const double s = geometry.scale;
  const double cx = box.x + box.width / 2.0;
  const double cy = box.y + box.height / 2.0;
  const double r = 5 * s;
  const double line = std::max(1.0, std::round(s));
  std::vector<Segment> segments;
  if (part == FramePart::Minimize) {
    // One horizontal line along the glyph's bottom, raised half a line so the stroke stays inside
    // the 10 × 10 area.
    segments = {{cx - r, cy + r - line / 2, cx + r, cy + r - line / 2}};
  } else if (part == FramePart::Close) {
    // Two diagonals corner to corner: an X.
    segments = {{cx - r, cy - r, cx + r, cy + r}, {cx - r, cy + r, cx + r, cy - r}};
  } else if (!look.maximized) {
    // A square inset by half a line so its outer stroke edge meets the glyph's bounds.
    const double a = r - line / 2;
    segments = {{cx - a, cy - a, cx + a, cy - a},
                {cx + a, cy - a, cx + a, cy + a},
                {cx + a, cy + a, cx - a, cy + a},
                {cx - a, cy + a, cx - a, cy - a}};
  } else {
    // Restore: a square in front of another, up and to the right.
    const double a = r - line / 2;
    // The offset between the two squares; the eight segments outline the front square and the
    // visible part of the back one.
    const double d = 2 * s;
    segments = {
        {cx - a, cy - a + d, cx + a - d, cy - a + d}, {cx + a - d, cy - a + d, cx + a - d, cy + a},
        {cx + a - d, cy + a, cx - a, cy + a},         {cx - a, cy + a, cx - a, cy - a + d},
        {cx - a + d, cy - a + d, cx - a + d, cy - a}, {cx - a + d, cy - a, cx + a, cy - a},
        {cx + a, cy - a, cx + a, cy + a - d},         {cx + a, cy + a - d, cx + a - d, cy + a - d}};
  }
  stroke(rows, row_width, box, segments, line, colour);
}

}  // namespace

// Draws nothing when rows holds fewer than width × height words. The buttons are drawn last, over
// the background and any title, in the title's text colour.
void draw_title_bar(std::span<std::uint32_t> rows, const FrameGeometry& geometry,
                    const FrameLook& look, const TitleImage* title) {
  const std::uint32_t width = geometry.bar.width;
  const std::uint32_t height = geometry.bar.height;
  if (rows.size() < std::size_t{width} * height) return;
  fill(rows, width, geometry.bar, look.active ? kBarColour : kBarInactiveColour);
  const std::uint32_t text = look.active ? kBarTextColour : kBarInactiveTextColour;
  if (title != nullptr && title->width > 0 &&
      title->coverage.size() >= std::size_t{title->width} * title->height) {
    // Centred in the bar, moved left of the buttons when it would reach them.
    const std::int32_t limit = std::max(geometry.minimize.x, 0);
    std::int32_t left =
        (static_cast<std::int32_t>(width) - static_cast<std::int32_t>(title->width)) / 2;
    // Bar 800 and title 200: left 300, within the limit of 692 - 200. A 700-wide title gives
    // min(50, -8), raised to 0, and its columns from 692 on are cut off.
    left = std::max(0, std::min(left, limit - static_cast<std::int32_t>(title->width)));
    const std::int32_t top =
        (static_cast<std::int32_t>(height) - static_cast<std::int32_t>(title->height)) / 2;
    for (std::uint32_t y = 0; y < title->height; ++y) {
      const std::int32_t py = top + static_cast<std::int32_t>(y);
      if (py < 0 || py >= static_cast<std::int32_t>(height)) continue;
      for (std::uint32_t x = 0; x < title->width; ++x) {
        const std::int32_t px = left + static_cast<std::int32_t>(x);
        if (px >= limit) break;
        const std::uint8_t coverage = title->coverage[std::size_t{y} * title->width + x];
        if (coverage == 0) continue;
        std::uint32_t& pixel =
            rows[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
        // Coverage 0 to 255 becomes the blend alpha 0 to 1.
        pixel = mix(pixel, text, coverage / 255.0);
      }
    }
  }
  for (FramePart part : {FramePart::Minimize, FramePart::Maximize, FramePart::Close}) {
    draw_button(rows, geometry, part, look, text);
  }
}

}  // namespace window_toolkit
