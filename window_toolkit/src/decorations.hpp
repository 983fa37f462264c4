#pragma once

// The decorations the toolkit draws itself where the display server draws
// none: a title bar above the window's content with minimize, maximize and
// close buttons at its right end, and resize zones along the frame's edges.
// Geometry, hit testing, pointer routing and drawing, apart from any display
// protocol. Positions and sizes are physical pixels of the whole frame (bar
// and content), origin at its top left.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "window_toolkit/src/event_loop.hpp"

namespace window_toolkit {

// Logical pixels.
inline constexpr std::int32_t kTitleBarHeight = 36;
inline constexpr double kResizeBorder = 6;
inline constexpr double kResizeCorner = 16;
// Two presses on the title bar at most this far apart are a double click.
inline constexpr std::uint32_t kDoubleClickMs = 400;

enum class FramePart {
  Content,
  TitleBar,
  Minimize,
  Maximize,
  Close,
  ResizeTop,
  ResizeBottom,
  ResizeLeft,
  ResizeRight,
  ResizeTopLeft,
  ResizeTopRight,
  ResizeBottomLeft,
  ResizeBottomRight,
};

bool is_frame_button(FramePart part);
bool is_resize_edge(FramePart part);

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
  bool contains(double px, double py) const;
};

struct FrameGeometry {
  double scale = 1;
  PhysicalSize frame;
  PixelRect bar;
  // Squares of the bar's height; close rightmost.
  PixelRect minimize;
  PixelRect maximize;
  PixelRect close;
  PixelRect content;
};

// round(36 * scale), at least 1.
std::uint32_t title_bar_pixels(double scale);

// The frame around content of `content` physical pixels at `scale`.
FrameGeometry frame_geometry(PhysicalSize content, double scale);

// What the frame point (x, y) is over. A maximized frame has no resize zones.
FramePart frame_part_at(const FrameGeometry& geometry, bool maximized, double x, double y);

// What a frame press asks of the display server.
enum class FrameRequest { None, Move, Resize, WindowMenu, Minimize, ToggleMaximized, Close };

struct FrameOutcome {
  // Events for the window's content, in content coordinates.
  std::vector<WindowEventKind> events;
  FrameRequest request = FrameRequest::None;
  FramePart edge = FramePart::Content;  // the edge of a Resize
  // The bar's look changed.
  bool redraw = false;
};

// Routes the pointer of a decorated frame: over the content its events go to
// the window (moved into content coordinates), over the bar and the edges
// they act on the frame. A button pressed over the content keeps the pointer
// there until every such button is released, as a press on a frame button
// does for the frame; a frame button acts when released over itself.
class FrameInput {
 public:
  FrameOutcome motion(const FrameGeometry& geometry, bool maximized, double x, double y);
  FrameOutcome leave();
  // `code` tells buttons apart; `time_ms` is the server's event time.
  FrameOutcome button(std::uint32_t code, MouseButton button, bool pressed, std::uint32_t time_ms);

  FramePart hovered() const { return hovered_; }
  // The frame button held down, Content when none.
  FramePart pressed() const { return pressed_; }
  // Whether the content has the pointer (it was told of a position last).
  bool in_content() const { return in_content_; }

 private:
  FramePart hovered_ = FramePart::Content;
  FramePart pressed_ = FramePart::Content;
  bool in_content_ = false;
  bool inside_ = false;
  std::vector<std::uint32_t> content_buttons_;
  std::optional<std::uint32_t> last_title_press_;
};

// A title's coverage, drawn by the program (TitleRasterizer), cropped to its
// ink.
TitleImage crop_title(const TitleImage& image);

struct FrameLook {
  bool active = true;
  bool maximized = false;
  FramePart hovered = FramePart::Content;
  FramePart pressed = FramePart::Content;
};

inline constexpr std::uint32_t kBarColour = 0x363a40;
inline constexpr std::uint32_t kBarInactiveColour = 0x2e3136;
inline constexpr std::uint32_t kBarTextColour = 0xebecee;
inline constexpr std::uint32_t kBarInactiveTextColour = 0x96999e;
inline constexpr std::uint32_t kButtonHoverColour = 0x484c54;
inline constexpr std::uint32_t kButtonPressedColour = 0x5a5f68;

// Draws the bar into its rows of a frame buffer (0x00RRGGBB, geometry.bar's
// width words per row): background, title centred (kept left of the
// buttons), the three buttons with their hover and press.
void draw_title_bar(std::span<std::uint32_t> rows, const FrameGeometry& geometry,
                    const FrameLook& look, const TitleImage* title);

}  // namespace window_toolkit
