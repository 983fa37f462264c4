// The layout of the window's content, the hit test of its buttons and the
// movement of the keyboard focus.

#include "src/gui/buttons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/gui/tests/fake_window.hpp"

namespace updater_bootstrap::gui {
namespace {

// Stands for a scale factor or a cursor coordinate that is not a number.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

enum class Shown { InProgress, Paused, Completed };

// Paused sets an error and Completed sets a completed install; a focused value of 0 means no
// button has focus.
WindowState state_of(Shown shown, UiNodeId focused = 0) {
  WindowState state;
  if (shown == Shown::Paused) state.error = "boom";
  if (shown == Shown::Completed) state.completed = CompletedInstall{{1, 0, 0}, {}};
  state.focused = focused;
  return state;
}

// An app whose window has the given size and scale factor.
struct WindowedApp {
  testing::FakeApp fake;
  // Points into the window the app owns, for as long as fake lives.
  testing::FakeWindow* window;

  // The fake window records into the fake app's record and is handed to the app.
  WindowedApp(std::uint32_t width, std::uint32_t height, double scale) {
    auto created = std::make_unique<testing::FakeWindow>(
        fake.record, window_toolkit::PhysicalSize{width, height}, scale);
    window = created.get();
    fake.app->window = std::move(created);
  }
  SetupWindowApp& app() { return *fake.app; }
};

// A window size and scale factor, with the scale and offsets the layout should give.
struct LayoutCase {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  double scale_factor;
  double scale;
  double offset_x;
  double offset_y;
};

// Scale is the smallest of the factor, width / 360 and height / 380, and the content is centred in
// the rest. For example, 180 x 380 at factor 1 gives 0.5, a content of 180 x 190 and offset_y (380
// - 190) / 2 = 95. At factor 1.5 in a 2000 x 2000 window, (2000 - 540) / 2 = 730.
TEST(ComputeLayout, ScaleIsBoundByTheFactorAndTheWindowAndTheContentIsCentred) {
  const std::vector<LayoutCase> cases = {
      {"exactly the content", 360, 380, 1, 1, 0, 0},
      {"wider window keeps side margins", 1000, 380, 1, 1, 320, 0},
      {"larger window never grows beyond the factor", 1000, 1000, 1, 1, 320, 310},
      {"narrower window shrinks the content", 180, 380, 1, 0.5, 0, 95},
      {"lower window shrinks the content", 720, 190, 2, 0.5, 270, 0},
      {"factor 1.5 at its content size", 540, 570, 1.5, 1.5, 0, 0},
      {"factor 1.5 in a large window", 2000, 2000, 1.5, 1.5, 730, 715},
      {"a factor that is not a number leaves the window's bound", 720, 760, kNan, 2, 0, 0},
      {"a factor that is not a number in a wide window", 1080, 760, kNan, 2, 180, 0},
      {"an empty window", 0, 0, 1, 0, 0, 0},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowedApp windowed(c.width, c.height, c.scale_factor);
    const WindowLayout layout = compute_layout(windowed.app());
    EXPECT_DOUBLE_EQ(layout.scale, c.scale);
    EXPECT_DOUBLE_EQ(layout.offset_x, c.offset_x);
    EXPECT_DOUBLE_EQ(layout.offset_y, c.offset_y);
    // The layout keeps the window's physical size unchanged.
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
  }
}

TEST(ComputeLayoutDeathTest, NeedsTheWindow) {
  testing::FakeApp fake;
  // compute_layout without a window must end the process with the invariant's message.
  EXPECT_DEATH(compute_layout(*fake.app), "invariant: the layout needs the window");
}

struct HitCase {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  double scale_factor;
  Shown shown;
  std::optional<CursorPosition> cursor;
  std::optional<UiNodeId> expected;
};

// At scale 1, Cancel alone spans x 72..288 and y 324..356, half-open. When paused, Cancel spans
// 72..174 and Retry 186..288. A margin moves these boxes: 72 + 320 = 392. Scaling multiplies them:
// 72 × 1.5 = 108, 356 × 1.5 = 534 and 186 × 1.5 = 279. A shrunk window halves them and adds the
// offset: 324 × 0.5 + 95.
TEST(ButtonAt, LeftAndTopEdgesAreInsideRightAndBottomOutside) {
  const std::vector<HitCase> cases = {
      {"no cursor", 360, 380, 1, Shown::InProgress, std::nullopt, std::nullopt},
      {"Cancel's top left corner", 360, 380, 1, Shown::InProgress, CursorPosition{72, 324},
       kCancelNode},
      {"just left of Cancel", 360, 380, 1, Shown::InProgress, CursorPosition{71.999, 324},
       std::nullopt},
      {"just above Cancel", 360, 380, 1, Shown::InProgress, CursorPosition{100, 323.999},
       std::nullopt},
      {"inside Cancel's bottom right corner", 360, 380, 1, Shown::InProgress,
       CursorPosition{287.999, 355.999}, kCancelNode},
      {"Cancel's right edge", 360, 380, 1, Shown::InProgress, CursorPosition{288, 340},
       std::nullopt},
      {"Cancel's bottom edge", 360, 380, 1, Shown::InProgress, CursorPosition{100, 356},
       std::nullopt},
      {"x not a number", 360, 380, 1, Shown::InProgress, CursorPosition{kNan, 340}, std::nullopt},
      {"y not a number", 360, 380, 1, Shown::InProgress, CursorPosition{100, kNan}, std::nullopt},
      {"paused: the narrow Cancel", 360, 380, 1, Shown::Paused, CursorPosition{173.999, 340},
       kCancelNode},
      {"paused: the gap between the buttons", 360, 380, 1, Shown::Paused, CursorPosition{174, 340},
       std::nullopt},
      {"paused: Retry's left edge", 360, 380, 1, Shown::Paused, CursorPosition{186, 340},
       kRetryNode},
      {"paused: Retry's right edge", 360, 380, 1, Shown::Paused, CursorPosition{288, 340},
       std::nullopt},
      {"in progress: where Retry would be is Cancel", 360, 380, 1, Shown::InProgress,
       CursorPosition{200, 340}, kCancelNode},
      {"completed: no buttons", 360, 380, 1, Shown::Completed, CursorPosition{100, 340},
       std::nullopt},
      {"wide window: Cancel moved by the margin", 1000, 380, 1, Shown::InProgress,
       CursorPosition{392, 324}, kCancelNode},
      {"wide window: the unmoved left edge is outside", 1000, 380, 1, Shown::InProgress,
       CursorPosition{391.999, 324}, std::nullopt},
      {"factor 1.5: scaled left top corner", 540, 570, 1.5, Shown::InProgress,
       CursorPosition{108, 486}, kCancelNode},
      {"factor 1.5: scaled bottom edge", 540, 570, 1.5, Shown::InProgress, CursorPosition{200, 534},
       std::nullopt},
      {"factor 1.5: scaled Retry", 540, 570, 1.5, Shown::Paused, CursorPosition{279, 500},
       kRetryNode},
      {"shrunk window: half-size Cancel", 180, 380, 1, Shown::InProgress,
       CursorPosition{36, 95 + 162}, kCancelNode},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowedApp windowed(c.width, c.height, c.scale_factor);
    // The state is set before the hit test, so the buttons checked are those the shown state makes
    // visible.
    windowed.app().state = state_of(c.shown);
    EXPECT_EQ(button_at(c.cursor, windowed.app()), c.expected);
  }
}

struct FocusCase {
  std::string name;
  Shown shown;
  UiNodeId focused;
  bool backwards;
  UiNodeId expected;
};

// From no focus, forwards goes to the first visible button and backwards to the last. A focused
// node that is not a visible button counts as no focus, and with no visible buttons the focus
// becomes 0.
TEST(CycleFocus, MovesAmongTheVisibleButtonsAndWraps) {
  const std::vector<FocusCase> cases = {
      {"in progress, none, forwards", Shown::InProgress, 0, false, kCancelNode},
      {"in progress, none, backwards", Shown::InProgress, 0, true, kCancelNode},
      {"in progress, one button wraps to itself", Shown::InProgress, kCancelNode, false,
       kCancelNode},
      {"in progress, a hidden Retry focused", Shown::InProgress, kRetryNode, false, kCancelNode},
      {"paused, none, forwards", Shown::Paused, 0, false, kCancelNode},
      {"paused, none, backwards", Shown::Paused, 0, true, kRetryNode},
      {"paused, Cancel forwards", Shown::Paused, kCancelNode, false, kRetryNode},
      {"paused, Retry forwards wraps", Shown::Paused, kRetryNode, false, kCancelNode},
      {"paused, Cancel backwards wraps", Shown::Paused, kCancelNode, true, kRetryNode},
      {"paused, Retry backwards", Shown::Paused, kRetryNode, true, kCancelNode},
      {"paused, a node that is no button", Shown::Paused, kStatusNode, true, kRetryNode},
      {"completed clears the focus", Shown::Completed, kCancelNode, false, 0},
      {"completed, backwards", Shown::Completed, 0, true, 0},
  };
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowState state = state_of(c.shown, c.focused);
    // cycle_focus changes the state in place; the test reads its focused field afterwards.
    cycle_focus(state, c.backwards);
    EXPECT_EQ(state.focused, c.expected);
  }
}

}  // namespace
}  // namespace updater_bootstrap::gui
