#include "src/accessibility/bridge_adapter.hpp"

#include <any>
#include <utility>
#include <variant>

namespace updater_bootstrap::accessibility {

namespace {

std::optional<ScreenPosition> screen_position(const window_toolkit::Window& window) {
  const auto position = window.inner_position();
  if (!position) return std::nullopt;
  return ScreenPosition{position->x, position->y};
}

class BridgeAdapter final : public gui::AccessibilityAdapter {
 public:
  BridgeAdapter(const window_toolkit::Window& window, RequestSink sink) {
    placement_.position = screen_position(window);
    bridge_ = AtspiBridge::start(std::move(sink), placement_);
  }

  void process_event(const window_toolkit::Window& window,
                     const window_toolkit::WindowEventKind& event) override {
    if (!bridge_ || std::holds_alternative<window_toolkit::window_event::CursorMoved>(event)) {
      return;
    }
    try {
      WindowPlacement next = placement_;
      const auto* focused = std::get_if<window_toolkit::window_event::Focused>(&event);
      if (focused != nullptr) next.focused = focused->focused;
      // The toolkit reports no moves, and reading the position may cost a
      // round trip to the display server: it is read again at each event
      // while a client is active.
      if (focused == nullptr && !bridge_->active()) return;
      next.position = screen_position(window);
      if (next == placement_) return;
      placement_ = next;
      bridge_->set_placement(next);
    } catch (...) {
      // Accessibility never takes the window down.
    }
  }

  void update_if_active(const gui::WindowState& state, const gui::WindowLayout& layout) override {
    if (!bridge_) return;
    try {
      bridge_->publish_if_active([&] { return build_accessibility_tree(state, layout); });
    } catch (...) {
      // Accessibility never takes the window down.
    }
  }

 private:
  WindowPlacement placement_;
  std::unique_ptr<AtspiBridge> bridge_;
};

}  // namespace

std::unique_ptr<gui::AccessibilityAdapter> make_bridge_adapter(const window_toolkit::Window& window,
                                                               RequestSink sink) {
  return std::make_unique<BridgeAdapter>(window, std::move(sink));
}

std::unique_ptr<gui::AccessibilityAdapter> create_window_adapter(
    const window_toolkit::Window& window, window_toolkit::EventLoopProxy proxy) {
  // Requests arrive on the bridge's thread and go on as user events.
  return make_bridge_adapter(window, [proxy](gui::AccessibilityRequest request) {
    try {
      proxy.send_event(std::any(std::move(request)));
    } catch (...) {
      // The request is dropped; the bridge's thread never sees an exception.
    }
  });
}

}  // namespace updater_bootstrap::accessibility
