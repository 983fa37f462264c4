#pragma once

// The setup window's accessibility tree, rebuilt whole from the window state
// and layout on every update.

#include <optional>
#include <string>
#include <vector>

#include "src/gui/window_state.hpp"

namespace updater_bootstrap::accessibility {

enum class Role { Window, Label, ProgressIndicator, Button };
enum class NodeAction { Click, Focus };

// Two corners in window pixels.
struct Bounds {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  bool operator==(const Bounds&) const = default;
};

struct Node {
  gui::UiNodeId id = 0;
  Role role = Role::Window;
  std::optional<std::string> label{};
  // Labels carry their text here; the bridge presents it as their name.
  std::optional<std::string> value{};
  bool live_polite = false;
  std::optional<double> numeric_value{};
  std::optional<double> min_value{};
  std::optional<double> max_value{};
  std::optional<std::string> description{};
  // The node whose text explains this one.
  std::optional<gui::UiNodeId> described_by{};
  Bounds bounds{};
  std::vector<gui::UiNodeId> children{};
  std::vector<NodeAction> actions{};
  bool operator==(const Node&) const = default;
};

struct TreeUpdate {
  // The root first, then its children in order.
  std::vector<Node> nodes{};
  gui::UiNodeId root = gui::kWindowNode;
  // The node with the keyboard focus; the root when no button has it.
  gui::UiNodeId focus = gui::kWindowNode;
  bool operator==(const TreeUpdate&) const = default;

  const Node* find(gui::UiNodeId id) const;
};

inline constexpr const char* kWindowTitle = "Quillar Setup";
inline constexpr const char* kPausedStatus = "Installation paused";
inline constexpr const char* kErrorMessage =
    "We couldn\u2019t install Quillar. Check your connection and disk space, then try again.";

TreeUpdate build_accessibility_tree(const gui::WindowState& state, const gui::WindowLayout& layout);

// The text a label node is presented with, or a labelled node's label.
std::string presented_name(const Node& node);

}  // namespace updater_bootstrap::accessibility
