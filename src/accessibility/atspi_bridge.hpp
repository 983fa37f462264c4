#pragma once

// Our AT-SPI2 provider: follows whether an accessibility client is active on
// the session bus, and while one is, serves the published tree on the
// accessibility bus and emits the events screen readers listen to. All bus
// work runs on one thread of its own; nothing here throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "src/accessibility/accessibility_tree.hpp"
#include "src/gui/accessibility_events.hpp"

namespace updater_bootstrap::accessibility {

struct ScreenPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPosition&) const = default;
};

// Where the window's inner area is and whether it has the keyboard focus.
struct WindowPlacement {
  std::optional<ScreenPosition> position;
  bool focused = true;
  bool operator==(const WindowPlacement&) const = default;
};

// Called on the bridge's thread; must not block.
using RequestSink = std::function<void(gui::AccessibilityRequest)>;

// False when DBUS_SESSION_BUS_ADDRESS is unset, empty, "disabled:..." or
// any address but unix sockets (is_connectable_bus_address).
bool session_bus_configured();

class AtspiBridge {
 public:
  // Starts the bridge's thread. Without a configured session bus, returns
  // null and starts nothing.
  static std::unique_ptr<AtspiBridge> start(RequestSink sink, WindowPlacement placement);

  ~AtspiBridge();
  AtspiBridge(const AtspiBridge&) = delete;
  AtspiBridge& operator=(const AtspiBridge&) = delete;

  // Under the bridge's lock: when a client is active, builds the tree with
  // `build` and hands it to the bridge's thread; otherwise builds nothing.
  // Returns whether a tree was built.
  bool publish_if_active(const std::function<TreeUpdate()>& build);

  void set_placement(const WindowPlacement& placement);

  // Whether a client is active and the bridge is on the accessibility bus.
  bool active() const;

  struct Shared;

 private:
  explicit AtspiBridge(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace updater_bootstrap::accessibility
