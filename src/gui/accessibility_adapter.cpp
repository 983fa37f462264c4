#include "src/gui/accessibility_adapter.hpp"

namespace updater_bootstrap::gui {

namespace {

// Publishes nothing: no bridge to the accessibility bus yet.
class InertAccessibilityAdapter final : public AccessibilityAdapter {
 public:
  void process_event(const window_toolkit::Window&,
                     const window_toolkit::WindowEventKind&) override {}
  void update_if_active(const WindowState&, const WindowLayout&) override {}
};

}  // namespace

std::unique_ptr<AccessibilityAdapter> create_accessibility_adapter(const window_toolkit::Window&,
                                                                   window_toolkit::EventLoopProxy) {
  return std::make_unique<InertAccessibilityAdapter>();
}

}  // namespace updater_bootstrap::gui
