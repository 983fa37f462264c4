/*
 * Checks the frame drawn around the setup window's 360 x 380 content. It covers the bar and button
 * geometry at scales 1, 1.5 and 2, and which frame part a point hits with and without maximizing.
 * It also covers how FrameInput turns motion and button presses into content events or window
 * requests, and how the bar and a title image are painted and cropped. Hit points are written in
 * logical pixels and multiplied by each scale, so one table checks every scale.
 */
#include "window_toolkit/src/decorations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace window_toolkit {
namespace {

namespace we = window_event;

// The setup window's content (360 x 380 logical pixels) at the scale.
FrameGeometry setup_frame(double scale) {
  // Rounds to whole physical pixels, e.g. scale 1.5 gives 540 x 570.
  return frame_geometry({static_cast<std::uint32_t>(std::lround(360 * scale)),
                         static_cast<std::uint32_t>(std::lround(380 * scale))},
                        scale);
}

TEST(FrameGeometry, TheBarAndItsButtonsSitAboveTheContentAtEachScale) {
  const struct {
    double scale;
    std::uint32_t bar;
    std::uint32_t width;
    std::uint32_t content_height;
  } cases[] = {{1, 36, 360, 380}, {1.5, 54, 540, 570}, {2, 72, 720, 760}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const FrameGeometry g = setup_frame(c.scale);
    const auto bar = static_cast<std::int32_t>(c.bar);
    const auto width = static_cast<std::int32_t>(c.width);
    EXPECT_EQ(g.frame, (PhysicalSize{c.width, c.content_height + c.bar}));
    EXPECT_EQ(g.bar, (PixelRect{0, 0, c.width, c.bar}));
    EXPECT_EQ(g.close, (PixelRect{width - bar, 0, c.bar, c.bar}));
    EXPECT_EQ(g.maximize, (PixelRect{width - 2 * bar, 0, c.bar, c.bar}));
    EXPECT_EQ(g.minimize, (PixelRect{width - 3 * bar, 0, c.bar, c.bar}));
    EXPECT_EQ(g.content, (PixelRect{0, bar, c.width, c.content_height}));
  }
}

// Points in logical pixels of the frame (360 x 416), what they are over
// when the window is not maximized and when it is.
TEST(FrameGeometry, HitAreasOfTheBarButtonsEdgesAndCorners) {
  using P = FramePart;
  // Each point has two expected parts. The second (maximized) column has no resize parts, so edge
  // and corner points fall through to the bar, a button or the content beneath them.
  const struct {
    double x;
    double y;
    FramePart normal;
    FramePart maximized;
  } points[] = {
      {180, 18, P::TitleBar, P::TitleBar},
      {180, 35.9, P::TitleBar, P::TitleBar},
      {180, 36, P::Content, P::Content},
      {180, 200, P::Content, P::Content},
      {250, 18, P::TitleBar, P::TitleBar},
      {252, 18, P::Minimize, P::Minimize},
      {287.9, 18, P::Minimize, P::Minimize},
      {288, 18, P::Maximize, P::Maximize},
      {324, 18, P::Close, P::Close},
      {340, 30, P::Close, P::Close},
      // Edges: 6 logical pixels inside the frame.
      {180, 5.9, P::ResizeTop, P::TitleBar},
      {180, 6, P::TitleBar, P::TitleBar},
      {340, 2, P::ResizeTop, P::Close},
      {180, 413, P::ResizeBottom, P::Content},
      {3, 200, P::ResizeLeft, P::Content},
      {6, 200, P::Content, P::Content},
      {357, 200, P::ResizeRight, P::Content},
      // Corners: 16 logical pixels along each side.
      {2, 2, P::ResizeTopLeft, P::TitleBar},
      {15, 2, P::ResizeTopLeft, P::TitleBar},
      {16, 2, P::ResizeTop, P::TitleBar},
      {2, 15, P::ResizeTopLeft, P::TitleBar},
      {2, 16, P::ResizeLeft, P::TitleBar},
      {358, 2, P::ResizeTopRight, P::Close},
      {358, 10, P::ResizeTopRight, P::Close},
      {2, 414, P::ResizeBottomLeft, P::Content},
      {358, 414, P::ResizeBottomRight, P::Content},
      {350, 414, P::ResizeBottomRight, P::Content},
  };
  // Multiplying the logical point by the scale keeps each point in the same place relative to the
  // frame at every scale.
  for (const double scale : {1.0, 1.5, 2.0}) {
    const FrameGeometry g = setup_frame(scale);
    for (const auto& p : points) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " at " << p.x << ", " << p.y);
      EXPECT_EQ(frame_part_at(g, false, p.x * scale, p.y * scale), p.normal);
      EXPECT_EQ(frame_part_at(g, true, p.x * scale, p.y * scale), p.maximized);
    }
  }
}

// Replays a script: a coordinate pair is a pointer motion (never maximized), and a bool is a press
// (true) or release (false). The time is raised by 1000 before each button step, so the first
// button step gets 2000 and later ones follow a second apart.
std::vector<FrameOutcome> run(
    FrameInput& input, const FrameGeometry& g,
    const std::vector<std::variant<std::pair<double, double>, bool>>& steps,
    MouseButton button = MouseButton::Left) {
  std::vector<FrameOutcome> outcomes;
  std::uint32_t time = 1000;
  for (const auto& step : steps) {
    if (const auto* at = std::get_if<std::pair<double, double>>(&step)) {
      outcomes.push_back(input.motion(g, false, at->first, at->second));
    } else {
      outcomes.push_back(input.button(272, button, std::get<bool>(step), time += 1000));
    }
  }
  return outcomes;
}

// At scale 2 the bar is 72 pixels high, so y 172 is content y 100. Entering the bar yields one
// CursorLeft, and further bar motion yields nothing. A press there sends no content event and asks
// to move the window.
TEST(FrameInput, ContentEventsAreInContentCoordinatesAndStopAtTheBar) {
  const FrameGeometry g = setup_frame(2);
  FrameInput input;
  const auto moved = input.motion(g, false, 100, 172);
  ASSERT_EQ(moved.events.size(), 1u);
  const auto& position = std::get<we::CursorMoved>(moved.events[0]);
  EXPECT_EQ(position.x, 100);
  EXPECT_EQ(position.y, 100);
  const auto to_bar = input.motion(g, false, 100, 40);
  ASSERT_EQ(to_bar.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<we::CursorLeft>(to_bar.events[0]));
  EXPECT_TRUE(input.motion(g, false, 120, 40).events.empty());
  const auto pressed = input.button(272, MouseButton::Left, true, 0);
  EXPECT_TRUE(pressed.events.empty());
  EXPECT_EQ(pressed.request, FrameRequest::Move);
}

// The press on the content captures the pointer. Motion into the bar at y 10 is still reported to
// the content, at 10 - 36 = -26, and the release goes to the content without a frame request.
TEST(FrameInput, AButtonPressedOnTheContentKeepsThePointerThere) {
  const FrameGeometry g = setup_frame(1);
  FrameInput input;
  const auto outcomes =
      run(input, g, {std::pair{100.0, 100.0}, true, std::pair{100.0, 10.0}, false});
  ASSERT_EQ(outcomes[2].events.size(), 1u);
  EXPECT_EQ(std::get<we::CursorMoved>(outcomes[2].events[0]).y, -26);
  ASSERT_EQ(outcomes[3].events.size(), 1u);
  EXPECT_EQ(std::get<we::MouseInput>(outcomes[3].events[0]).state, ElementState::Released);
  EXPECT_EQ(outcomes[3].request, FrameRequest::None);
}

// A press on a button only redraws it as pressed. The request comes on release, and only when the
// pointer is still over the same button. Afterwards the pressed part is back to Content, and no
// case produces a content event.
TEST(FrameInput, FrameButtonsActWhenReleasedOverThemselves) {
  const FrameGeometry g = setup_frame(1);
  const struct {
    double x;
    double release_x;
    FrameRequest request;
  } cases[] = {
      {340, 340, FrameRequest::Close},
      {270, 270, FrameRequest::Minimize},
      {300, 300, FrameRequest::ToggleMaximized},
      {340, 300, FrameRequest::None},  // let go over another button
      {340, 100, FrameRequest::None},  // let go over the title
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    FrameInput input;
    const auto outcomes =
        run(input, g, {std::pair{c.x, 18.0}, true, std::pair{c.release_x, 18.0}, false});
    EXPECT_EQ(outcomes[1].request, FrameRequest::None);
    EXPECT_TRUE(outcomes[1].redraw);
    EXPECT_EQ(input.pressed(), FramePart::Content);
    EXPECT_EQ(outcomes[3].request, c.request);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.events.empty());
  }
}

// The second press 400 ms after the first toggles maximizing. A third press right after starts a
// new sequence and moves again, as does a later lone press. The right button asks for the window
// menu. The point (359, 415) lies in the bottom-right corner zone, so the press resizes from that
// corner.
TEST(FrameInput, TitleBarPressesMoveDoubleClickMaximizeAndRightClickOpensTheMenu) {
  const FrameGeometry g = setup_frame(1);
  FrameInput input;
  input.motion(g, false, 100, 18);
  EXPECT_EQ(input.button(272, MouseButton::Left, true, 1000).request, FrameRequest::Move);
  input.button(272, MouseButton::Left, false, 1050);
  EXPECT_EQ(input.button(272, MouseButton::Left, true, 1400).request,
            FrameRequest::ToggleMaximized);
  input.button(272, MouseButton::Left, false, 1450);
  // A third press starts over.
  EXPECT_EQ(input.button(272, MouseButton::Left, true, 1500).request, FrameRequest::Move);
  EXPECT_EQ(input.button(272, MouseButton::Left, true, 2000).request, FrameRequest::Move);
  EXPECT_EQ(input.button(273, MouseButton::Right, true, 2100).request, FrameRequest::WindowMenu);
  const auto edge = run(input, g, {std::pair{359.0, 415.0}, true});
  EXPECT_EQ(edge[1].request, FrameRequest::Resize);
  EXPECT_EQ(edge[1].edge, FramePart::ResizeBottomRight);
}

// The bar is 360 x 36. A 20 x 10 fully covered title is centred at x 170..189 and y 13..22, since
// (360 - 20) / 2 = 170 and (36 - 10) / 2 = 13. In the look used here, Close is hovered and nothing
// is pressed.
TEST(TitleBar, DrawsTheBarButtonsAndTitleInTheirColours) {
  const FrameGeometry g = setup_frame(1);
  std::vector<std::uint32_t> rows(std::size_t{g.bar.width} * g.bar.height, 0);
  const TitleImage title{20, 10, std::vector<std::uint8_t>(200, 255)};
  draw_title_bar(rows, g, FrameLook{true, false, FramePart::Close, FramePart::Content}, &title);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return rows[y * g.bar.width + x]; };
  EXPECT_EQ(at(5, 5), kBarColour);
  // The title, centred.
  EXPECT_EQ(at(170, 13), kBarTextColour);
  EXPECT_EQ(at(189, 22), kBarTextColour);
  EXPECT_EQ(at(190, 22), kBarColour);
  // Close hovered, its cross through the middle; minimize plain.
  EXPECT_EQ(at(326, 2), kButtonHoverColour);
  EXPECT_EQ(at(342, 18), kBarTextColour);
  EXPECT_EQ(at(254, 2), kBarColour);

  // With the first flag false the inactive colours are used. Close being the pressed part gives it
  // the pressed colour in place of hover.
  draw_title_bar(rows, g, FrameLook{false, false, FramePart::Close, FramePart::Close}, &title);
  EXPECT_EQ(at(5, 5), kBarInactiveColour);
  EXPECT_EQ(at(170, 13), kBarInactiveTextColour);
  EXPECT_EQ(at(326, 2), kButtonPressedColour);
}

// A 340-wide title cannot be centred in the room left of minimize (x 252). It starts at x 0 and is
// clipped at 251, vertically at (36 - 2) / 2 = 17.
TEST(TitleBar, ALongTitleStopsLeftOfTheButtons) {
  const FrameGeometry g = setup_frame(1);
  std::vector<std::uint32_t> rows(std::size_t{g.bar.width} * g.bar.height, 0);
  const TitleImage title{340, 2, std::vector<std::uint8_t>(680, 255)};
  draw_title_bar(rows, g, FrameLook{}, &title);
  EXPECT_EQ(rows[17 * g.bar.width + 0], kBarTextColour);
  EXPECT_EQ(rows[17 * g.bar.width + 251], kBarTextColour);
  EXPECT_EQ(rows[17 * g.bar.width + 252], kBarColour);
}

TEST(TitleBar, TheTitleIsCroppedToItsInk) {
  // The rows are {0,0,0,0}, {0,9,7,0} and {0,0,5,0}. The nonzero coverage spans columns 1..2 and
  // rows 1..2, giving a 2 x 2 crop. An image with no ink crops to width 0.
  TitleImage image{4, 3, {0, 0, 0, 0, 0, 9, 7, 0, 0, 0, 5, 0}};
  const TitleImage cropped = crop_title(image);
  EXPECT_EQ(cropped.width, 2u);
  EXPECT_EQ(cropped.height, 2u);
  EXPECT_EQ(cropped.coverage, (std::vector<std::uint8_t>{9, 7, 0, 5}));
  EXPECT_EQ(crop_title(TitleImage{2, 1, {0, 0}}).width, 0u);
}

}  // namespace
}  // namespace window_toolkit
