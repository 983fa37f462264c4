/*
 * Checks build_accessibility_tree against complete expected trees for each window state and for
 * two resized layouts, then checks presented_name. Helpers build WindowState values and the
 * expected window, label, progress and button nodes, so each TreeCase lists its nodes in order
 * with their bounds, followed by root and focus. The parameterized test compares every field one
 * node at a time and compares bounds with EXPECT_DOUBLE_EQ. PrintTo prints only a case's name,
 * which also names its instantiation.
 */
#include "src/accessibility/accessibility_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace updater_bootstrap::accessibility {
namespace {

using gui::UiNodeId;

// The error label in the paused tree shows this text, not the raw error string that paused() sets.
constexpr const char* kPausedError =
    "We couldn\xE2\x80\x99t install Quillar. Check your connection and disk space, then try again.";

gui::WindowState checking() { return gui::WindowState{}; }

// focused defaults to 0, and cases built that way expect a tree focus of 0.
gui::WindowState installing(double download, double install, UiNodeId focused = 0) {
  gui::WindowState state;
  state.summary = ProgressSummary{"Downloading\xE2\x80\xA6", ProgressPercentages{download, install},
                                  ProgressPhase::Downloading};
  state.focused = focused;
  return state;
}

gui::WindowState paused() {
  // Paused builds on an installing state and keeps its summary, yet the expected paused tree has
  // no progress node 2, so an error drops the bar.
  gui::WindowState state = installing(30, 0);
  state.error = "network unreachable";
  state.focused = gui::kRetryNode;
  return state;
}

gui::WindowState completed() {
  gui::WindowState state;
  state.summary = starting_summary();
  // A completed install leaves only the window and status label in the expected tree, with no
  // buttons.
  state.completed = gui::CompletedInstall{{1, 0, 1}, std::chrono::steady_clock::now()};
  return state;
}

Node window(std::vector<UiNodeId> children, Bounds bounds) {
  return Node{.id = gui::kWindowNode,
              .role = Role::Window,
              .label = "Quillar Setup",
              .bounds = bounds,
              .children = std::move(children)};
}

Node label(UiNodeId id, std::string text, Bounds bounds) {
  return Node{.id = id,
              .role = Role::Label,
              .value = std::move(text),
              .live_polite = true,
              .bounds = bounds};
}

// The paused status, explained by the error message.
Node paused_status(Bounds bounds) {
  // Same shape as any live label, plus a described_by link to the error message node.
  Node node = label(gui::kStatusNode, "Installation paused", bounds);
  node.described_by = gui::kErrorMessageNode;
  return node;
}

// numeric_value keeps the unrounded download percent, while the description rounds both values;
// the 42.4/99.6 case expects 42 and 100.
Node progress(std::string text, double value, std::string description, Bounds bounds) {
  return Node{.id = gui::kProgressBarNode,
              .role = Role::ProgressIndicator,
              .label = std::move(text),
              .numeric_value = value,
              .min_value = 0,
              .max_value = 100,
              .description = std::move(description),
              .bounds = bounds};
}

Node button(UiNodeId id, std::string name, Bounds bounds) {
  return Node{.id = id,
              .role = Role::Button,
              .label = std::move(name),
              .bounds = bounds,
              .actions = {NodeAction::Click, NodeAction::Focus}};
}

struct TreeCase {
  std::string name;
  gui::WindowState state;
  gui::WindowLayout layout;
  TreeUpdate expected;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// At 360x380 and scale 1 the layout adds no offsets; at 800x400 every bound shifts by (800-360)/2
// = 220 across and (400-380)/2 = 10 down, e.g. the status x0 moves from 20 to 240.
const gui::WindowLayout kUnscaled = gui::layout_for(360, 380, 1);

std::vector<TreeCase> tree_cases() {
  // Each expected TreeUpdate is {nodes, root, focus}. In the narrow case a 180-wide window halves
  // the content, so the status y0 becomes 206*0.5 + (380-190)/2 = 198. In the paused cases the
  // Cancel and Retry buttons split the row that Cancel fills alone in other states.
  return {
      {"checking",
       checking(),
       kUnscaled,
       {{window({1, 3}, {0, 0, 360, 380}),
         label(1, "Checking for updates\xE2\x80\xA6", {20, 206, 340, 234}),
         button(3, "Cancel", {72, 324, 288, 356})},
        0,
        0}},
      {"installing_50_20_cancel_focused",
       installing(50, 20, gui::kCancelNode),
       kUnscaled,
       {{window({1, 2, 3}, {0, 0, 360, 380}),
         label(1, "Downloading\xE2\x80\xA6", {20, 206, 340, 234}),
         progress("Downloading\xE2\x80\xA6", 50, "Download 50 percent; installation 20 percent",
                  {90, 244, 270, 252}),
         button(3, "Cancel", {72, 324, 288, 356})},
        0,
        3}},
      {"installing_rounds_to_nearest",
       installing(42.4, 99.6),
       kUnscaled,
       {{window({1, 2, 3}, {0, 0, 360, 380}),
         label(1, "Downloading\xE2\x80\xA6", {20, 206, 340, 234}),
         progress("Downloading\xE2\x80\xA6", 42.4, "Download 42 percent; installation 100 percent",
                  {90, 244, 270, 252}),
         button(3, "Cancel", {72, 324, 288, 356})},
        0,
        0}},
      {"paused",
       paused(),
       kUnscaled,
       {{window({1, 5, 3, 4}, {0, 0, 360, 380}), paused_status({20, 206, 340, 234}),
         label(5, kPausedError, {28, 240, 332, 306}), button(3, "Cancel", {72, 324, 174, 356}),
         button(4, "Retry", {186, 324, 288, 356})},
        0,
        4}},
      {"completed",
       completed(),
       kUnscaled,
       {{window({1}, {0, 0, 360, 380}), label(1, "Starting\xE2\x80\xA6", {20, 206, 340, 234})},
        0,
        0}},
      // Wider and taller than the content at scale 1: centred with margins.
      {"resized_larger",
       installing(50, 20),
       gui::layout_for(800, 400, 1),
       {{window({1, 2, 3}, {0, 0, 800, 400}),
         label(1, "Downloading\xE2\x80\xA6", {240, 216, 560, 244}),
         progress("Downloading\xE2\x80\xA6", 50, "Download 50 percent; installation 20 percent",
                  {310, 254, 490, 262}),
         button(3, "Cancel", {292, 334, 508, 366})},
        0,
        0}},
      // Narrower than the content: shrunk to half and centred vertically.
      {"resized_narrow_paused",
       paused(),
       gui::layout_for(180, 380, 1),
       {{window({1, 5, 3, 4}, {0, 0, 180, 380}), paused_status({10, 198, 170, 212}),
         label(5, kPausedError, {14, 215, 166, 248}), button(3, "Cancel", {36, 257, 87, 273}),
         button(4, "Retry", {93, 257, 144, 273})},
        0,
        4}},
  };
}

class TreeTable : public testing::TestWithParam<TreeCase> {};

TEST_P(TreeTable, BuildsTheWholeTree) {
  const TreeCase& c = GetParam();
  const TreeUpdate tree = build_accessibility_tree(c.state, c.layout);
  // ASSERT ends the case on a size mismatch, so the loop never indexes past either vector.
  ASSERT_EQ(tree.nodes.size(), c.expected.nodes.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    // Tags each failure with the node's position in the list.
    SCOPED_TRACE("node " + std::to_string(i));
    const Node& got = tree.nodes[i];
    const Node& want = c.expected.nodes[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.role, want.role);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.live_polite, want.live_polite);
    EXPECT_EQ(got.numeric_value, want.numeric_value);
    EXPECT_EQ(got.min_value, want.min_value);
    EXPECT_EQ(got.max_value, want.max_value);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.described_by, want.described_by);
    // EXPECT_DOUBLE_EQ allows a few ULPs of rounding from scaled layouts such as the half-scale
    // case.
    EXPECT_DOUBLE_EQ(got.bounds.x0, want.bounds.x0);
    EXPECT_DOUBLE_EQ(got.bounds.y0, want.bounds.y0);
    EXPECT_DOUBLE_EQ(got.bounds.x1, want.bounds.x1);
    EXPECT_DOUBLE_EQ(got.bounds.y1, want.bounds.y1);
    EXPECT_EQ(got.children, want.children);
    EXPECT_EQ(got.actions, want.actions);
  }
  EXPECT_EQ(tree.root, c.expected.root);
  EXPECT_EQ(tree.focus, c.expected.focus);
}

// The generator turns each case's name into the test suffix, so googletest needs names made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(States, TreeTable, testing::ValuesIn(tree_cases()),
                         [](const auto& info) { return info.param.name; });

// The status node carries its text as a value and has no label, so its presented name comes from
// the value; the window, progress bar and button give their label.
TEST(PresentedName, LabelsShowTheirValueOthersTheirLabel) {
  const TreeUpdate tree = build_accessibility_tree(installing(50, 20), kUnscaled);
  EXPECT_EQ(presented_name(*tree.find(gui::kWindowNode)), "Quillar Setup");
  EXPECT_EQ(presented_name(*tree.find(gui::kStatusNode)), "Downloading\xE2\x80\xA6");
  EXPECT_EQ(presented_name(*tree.find(gui::kProgressBarNode)), "Downloading\xE2\x80\xA6");
  EXPECT_EQ(presented_name(*tree.find(gui::kCancelNode)), "Cancel");
  // Retry appears only while paused, so find returns null for it during install.
  EXPECT_EQ(tree.find(gui::kRetryNode), nullptr);
}

}  // namespace
}  // namespace updater_bootstrap::accessibility
