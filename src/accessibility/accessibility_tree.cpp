/*
 * Builds the setup window's accessibility tree from its state and layout: a window node holding a
 * status label, then either an error message or a progress bar, then one node per visible button.
 * Positions are written in design units and mapped to window pixels through the layout's scale and
 * offset.
 */
#include "src/accessibility/accessibility_tree.hpp"

#include <fmt/format.h>

namespace updater_bootstrap::accessibility {

namespace {

// Each design coordinate is scaled and then offset. With scale 2 and offset_x 10, x0 = 20 becomes
// 50.
Bounds content_bounds(const gui::WindowLayout& layout, double x0, double y0, double x1, double y1) {
  const double s = layout.scale;
  return Bounds{x0 * s + layout.offset_x, y0 * s + layout.offset_y, x1 * s + layout.offset_x,
                y1 * s + layout.offset_y};
}

}  // namespace

// A linear search in which the first node with the id wins. An absent id gives null.
const Node* TreeUpdate::find(gui::UiNodeId id) const {
  for (const Node& node : nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// An explicit label wins. Only a Label node falls back to its value, so any other node without a
// label gets an empty name.
std::string presented_name(const Node& node) {
  if (node.label) return *node.label;
  if (node.role == Role::Label && node.value) return *node.value;
  return {};
}

TreeUpdate build_accessibility_tree(const gui::WindowState& state,
                                    const gui::WindowLayout& layout) {
  Node window{.id = gui::kWindowNode,
              .role = Role::Window,
              .label = kWindowTitle,
              .bounds = Bounds{0, 0, static_cast<double>(layout.width),
                               static_cast<double>(layout.height)}};
  std::vector<Node> children;

  // In the error state the status shows the paused text and points at the error message node as
  // the text that explains it.
  children.push_back(
      Node{.id = gui::kStatusNode,
           .role = Role::Label,
           .value = state.error ? std::string(kPausedStatus) : state.summary.text,
           .live_polite = true,
           .described_by = state.error ? std::optional(gui::kErrorMessageNode) : std::nullopt,
           .bounds = content_bounds(layout, 20, 206, 340, 234)});

  // An error hides the progress bar even when percentages are known.
  if (state.error) {
    children.push_back(Node{.id = gui::kErrorMessageNode,
                            .role = Role::Label,
                            .value = kErrorMessage,
                            .live_polite = true,
                            .bounds = content_bounds(layout, 28, 240, 332, 306)});
  } else if (const auto& percentages = state.summary.percentages) {
    children.push_back(Node{
        .id = gui::kProgressBarNode,
        .role = Role::ProgressIndicator,
        .label = state.summary.text,
        .numeric_value = percentages->download_percent,
        .min_value = 0,
        .max_value = 100,
        .description = fmt::format("Download {:.0f} percent; installation {:.0f} percent",
                                   percentages->download_percent, percentages->install_percent),
        .bounds = content_bounds(layout, 90, 244, 270, 252)});
  }

  for (const gui::ButtonGeometry& button : gui::visible_buttons(state)) {
    children.push_back(Node{
        .id = button.id,
        .role = Role::Button,
        .label = button.id == gui::kRetryNode ? "Retry" : "Cancel",
        .bounds =
            content_bounds(layout, button.x, gui::ButtonGeometry::kTop, button.x + button.width,
                           gui::ButtonGeometry::kTop + gui::ButtonGeometry::kHeight),
        .actions = {NodeAction::Click, NodeAction::Focus}});
  }

  TreeUpdate update;
  // The child ids are copied into the window before the children are moved out, and the window is
  // pushed first, which keeps the root-first order.
  for (const Node& child : children) window.children.push_back(child.id);
  update.nodes.push_back(std::move(window));
  for (Node& child : children) update.nodes.push_back(std::move(child));
  update.root = gui::kWindowNode;
  // The focus is copied as it is and may name a node that is not in this tree.
  update.focus = state.focused;
  return update;
}

}  // namespace updater_bootstrap::accessibility
