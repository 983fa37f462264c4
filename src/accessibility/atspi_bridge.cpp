/*
 * Publishes the setup window's accessibility tree over the AT-SPI protocol on D-Bus, from a thread
 * of its own. AtspiBridge::start creates the Shared state and that thread. The window hands in
 * trees through publish_if_active and its placement through set_placement, both under Shared's
 * mutex, and wakes the thread through the wake descriptor. The thread watches the session bus's
 * org.a11y.Status flags and connects to the accessibility bus when either flag is set; it then
 * registers one object per node plus the application root and cache, and embeds the root with the
 * registry. Client calls are answered from the last applied tree, tree changes become events, and
 * client actions go to the request sink.
 */
#include "src/accessibility/atspi_bridge.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/accessibility/bus_address.hpp"
#include "src/accessibility/label_text.hpp"
#include "support/os/wake_fd.hpp"

namespace updater_bootstrap::accessibility {

// Owned jointly by the bridge object and its thread, so it lives until whichever finishes last.
// The mutex guards active, stop, pending_tree, placement and placement_changed. wake_fd is set
// before the thread starts, and thread is touched only by start and the destructor.
struct AtspiBridge::Shared {
  std::mutex mutex;
  // True only from a successful activation until deactivation or thread exit. While it is false,
  // publish_if_active builds nothing.
  bool active = false;
  bool stop = false;
  // Holds only the newest tree: a later publish overwrites one the thread has not yet taken.
  std::optional<TreeUpdate> pending_tree;
  WindowPlacement placement;
  // Set by set_placement and cleared by take_pending, so the thread copies a placement only when
  // it changed.
  bool placement_changed = false;
  std::optional<support::os::WakeFd> wake_fd;
  std::thread thread;

  // Requires wake_fd to be set, which start does before the bridge object exists.
  void wake() const { wake_fd->wake(); }
};

namespace {

using ObjectRef = sdbus::Struct<std::string, sdbus::ObjectPath>;
using PropertyMap = std::map<std::string, sdbus::Variant>;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kApplication = "org.a11y.atspi.Application";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
constexpr const char* kEventWindow = "org.a11y.atspi.Event.Window";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kApplicationName = "updater_bootstrap";
// Outgoing method calls give up after 10 seconds instead of holding the thread.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// Role numbers and names of the accessibility bus.
constexpr std::uint32_t kRoleApplication = 75;
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRoleLabel = 29;
constexpr std::uint32_t kRoleProgressBar = 42;
constexpr std::uint32_t kRolePushButton = 43;
constexpr std::uint32_t kRoleNotification = 101;

constexpr std::uint32_t kRelationDescriptionFor = 17;
constexpr std::uint32_t kRelationDescribedBy = 18;

// State numbers.
enum AtspiState : std::uint32_t {
  kStateActive = 1,
  kStateDefunct = 6,
  kStateEnabled = 8,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateHorizontal = 14,
  kStateMultiLine = 17,
  kStateResizable = 21,
  kStateSensitive = 24,
  kStateShowing = 25,
  kStateVisible = 30,
  kStateReadOnly = 43,
};

// Coordinate kinds of the Component interface.
constexpr std::uint32_t kCoordScreen = 0;
constexpr std::uint32_t kCoordParent = 2;

constexpr std::uint32_t kLayerWidget = 3;
constexpr std::uint32_t kLayerWindow = 7;
constexpr std::int32_t kLivePolite = 1;

// Every id gets an object at activation, whether or not the current tree holds it. Calls on an
// absent one fail through need.
constexpr std::array<gui::UiNodeId, 6> kAllNodes = {gui::kWindowNode,      gui::kStatusNode,
                                                    gui::kProgressBarNode, gui::kCancelNode,
                                                    gui::kRetryNode,       gui::kErrorMessageNode};

// An id N gives /org/a11y/atspi/accessible/N. The application root has its own path.
std::string node_path(gui::UiNodeId id) {
  return "/org/a11y/atspi/accessible/" + std::to_string(id);
}

// Each identifier always stands for the same kind of node.
Role role_of(gui::UiNodeId id) {
  // Deciding by id rather than by tree lets register_node pick interfaces before any tree is
  // served.
  switch (id) {
    case gui::kWindowNode:
      return Role::Window;
    case gui::kProgressBarNode:
      return Role::ProgressIndicator;
    case gui::kCancelNode:
    case gui::kRetryNode:
      return Role::Button;
    default:
      return Role::Label;
  }
}

// The status is presented as a notification: screen readers that follow
// neither name changes of labels nor announcements outside web pages (Orca 43)
// speak a notification whenever it is shown, so the bridge shows it again
// with each new text.
bool presented_as_notification(gui::UiNodeId id) { return id == gui::kStatusNode; }

// The notification check comes first, so the status node reports the notification role even though
// its role is Label.
std::uint32_t role_number(gui::UiNodeId id) {
  if (presented_as_notification(id)) return kRoleNotification;
  switch (role_of(id)) {
    case Role::Window:
      return kRoleFrame;
    case Role::Label:
      return kRoleLabel;
    case Role::ProgressIndicator:
      return kRoleProgressBar;
    case Role::Button:
      return kRolePushButton;
  }
  return kRoleLabel;
}

std::string role_name(gui::UiNodeId id) {
  if (presented_as_notification(id)) return "notification";
  switch (role_of(id)) {
    case Role::Window:
      return "frame";
    case Role::Label:
      return "label";
    case Role::ProgressIndicator:
      return "progress bar";
    case Role::Button:
      return "push button";
  }
  return "label";
}

// Stable names clients can find a node by. An id outside the six known ones gives an empty string.
std::string accessible_id(gui::UiNodeId id) {
  switch (id) {
    case gui::kWindowNode:
      return "window";
    case gui::kStatusNode:
      return "status";
    case gui::kProgressBarNode:
      return "progress_bar";
    case gui::kCancelNode:
      return "cancel";
    case gui::kRetryNode:
      return "retry";
    case gui::kErrorMessageNode:
      return "error_message";
  }
  return {};
}

// Takes the first non-empty of LC_ALL, LC_MESSAGES and LANG, the order in which the C library
// ranks them for messages, and falls back to C.
std::string locale_name() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// Packs state numbers 0 to 63 into two 32-bit words. ReadOnly (43) sets bit 11 of word 1, and
// Visible (30) sets bit 30 of word 0.
std::vector<std::uint32_t> state_words(const std::vector<std::uint32_t>& states) {
  std::vector<std::uint32_t> words(2, 0);
  for (const std::uint32_t state : states) words[state / 32] |= 1u << (state % 32);
  return words;
}

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Non-finite values become 0, and the rest are clamped to one billion either way before rounding,
// so the result fits in 32 bits. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t to_pixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int32_t>(std::lround(std::clamp(v, -1e9, 1e9)));
}

// Corners are rounded one by one and the size is taken as their difference. Bounds from 10.4 to
// 20.6 give x 10 and width 11, and touching bounds give touching rectangles.
PixelRect window_rect(const Bounds& bounds) {
  const std::int32_t x0 = to_pixel(bounds.x0);
  const std::int32_t y0 = to_pixel(bounds.y0);
  return PixelRect{x0, y0, to_pixel(bounds.x1) - x0, to_pixel(bounds.y1) - y0};
}

std::string action_name(NodeAction action) {
  return action == NodeAction::Click ? "click" : "focus";
}

gui::AccessibilityAction request_action(NodeAction action) {
  return action == NodeAction::Click ? gui::AccessibilityAction::Click
                                     : gui::AccessibilityAction::Focus;
}

// Thrown inside a method or property handler, this goes back to the caller as an UnknownObject
// error reply.
[[noreturn]] void throw_unknown(gui::UiNodeId id) {
  throw sdbus::Error(kUnknownObject, "no accessible node " + std::to_string(id));
}

// Everything that touches the buses; lives on the bridge's thread only.
class BridgeThread {
 public:
  // placement is the thread's own copy; later changes arrive through take_pending.
  BridgeThread(std::shared_ptr<AtspiBridge::Shared> shared, RequestSink sink,
               WindowPlacement placement)
      : shared_(std::move(shared)), sink_(std::move(sink)), placement_(placement) {}

  // Each turn drains the session bus (status signals), then the accessibility bus (client calls),
  // acts on a status change, takes what the window handed in, and sleeps until there is work. A
  // session bus failure or stop ends the loop. Teardown drops the accessibility bus without
  // telling the window, and frees the proxy before the connection it uses.
  void run() {
    if (!connect_session()) return;
    while (!stopping()) {
      if (!pump_session()) break;
      pump_accessibility_bus();
      if (status_dirty_) {
        status_dirty_ = false;
        apply_status();
      }
      take_pending();
      wait_for_work();
    }
    deactivate(false);
    status_proxy_.reset();
    session_.reset();
  }

 private:
  // Session bus and client activity ---------------------------------------

  bool connect_session() {
    try {
      session_ = sdbus::createSessionBusConnection();
      session_->setMethodCallTimeout(kCallTimeout);
      // Another user's bus would choose the accessibility bus we connect to.
      static_cast<void>(session_->getUniqueName());
      // The check runs on the connection's own descriptor. If it fails, run returns at once and
      // the thread ends without accessibility.
      if (!peer_is_effective_user(session_->getEventLoopPollData().fd)) {
        session_.reset();
        return false;
      }
      status_proxy_ = sdbus::createProxy(*session_, "org.a11y.Bus", "/org/a11y/bus");
      // Status changes arrive as PropertiesChanged signals on the bus launcher's object, and the
      // handler only records them.
      status_proxy_->uponSignal("PropertiesChanged")
          .onInterface("org.freedesktop.DBus.Properties")
          .call([this](const std::string& interface, const PropertyMap& changed,
                       const std::vector<std::string>& invalidated) {
            on_status_changed(interface, changed, invalidated);
          });
      status_proxy_->finishRegistration();
    } catch (const sdbus::Error&) {
      status_proxy_.reset();
      session_.reset();
      return false;
    }
    // The flags are read after the handler is registered, so a change made in between still
    // arrives as a signal.
    is_enabled_ = read_status_flag("IsEnabled");
    screen_reader_enabled_ = read_status_flag("ScreenReaderEnabled");
    apply_status();
    return true;
  }

  // A value of another type also makes get throw sdbus::Error, so it too reads as false.
  bool read_status_flag(const char* name) {
    try {
      const sdbus::Variant value = status_proxy_->getProperty(name).onInterface("org.a11y.Status");
      return value.get<bool>();
    } catch (const sdbus::Error&) {
      // No accessibility bus launcher on this session: no client either.
      return false;
    }
  }

  // Runs while pump_session processes the signal. It only records flags and marks them dirty; run
  // acts on them after the drain, so buses are never connected from inside a signal handler.
  // Invalidated names carry no value and are read again in apply_status.
  void on_status_changed(const std::string& interface, const PropertyMap& changed,
                         const std::vector<std::string>& invalidated) {
    if (interface != "org.a11y.Status") return;
    for (const auto& [name, value] : changed) {
      try {
        if (name == "IsEnabled") is_enabled_ = value.get<bool>();
        if (name == "ScreenReaderEnabled") screen_reader_enabled_ = value.get<bool>();
      } catch (const sdbus::Error&) {
        // A value of another type: keep what we had.
      }
    }
    for (const std::string& name : invalidated) {
      if (name == "IsEnabled" || name == "ScreenReaderEnabled") reread_status_ = true;
    }
    status_dirty_ = true;
  }

  // Either flag is enough to want the accessibility bus. The bus is connected or dropped only when
  // that wish differs from whether a11y_ exists.
  void apply_status() {
    if (reread_status_) {
      reread_status_ = false;
      is_enabled_ = read_status_flag("IsEnabled");
      screen_reader_enabled_ = read_status_flag("ScreenReaderEnabled");
    }
    const bool wanted = is_enabled_ || screen_reader_enabled_;
    if (wanted && !a11y_) activate();
    if (!wanted && a11y_) deactivate(true);
  }

  // Accessibility bus -----------------------------------------------------

  void activate() {
    // Objects are registered before Embed so the registry can call them as soon as it learns of
    // the root. Embed is asynchronous: its reply comes in a later pump and sets socket_, the
    // root's parent. An error anywhere drops whatever was built. Only after success is active set
    // and the window asked for its first tree.
    try {
      std::string address;
      status_proxy_->callMethod("GetAddress").onInterface("org.a11y.Bus").storeResultsTo(address);
      // An unusable address leaves the bridge inactive until a later status change tries again.
      if (!is_connectable_bus_address(address)) return;
      a11y_ = sdbus::createSessionBusConnectionWithAddress(address);
      a11y_->setMethodCallTimeout(kCallTimeout);
      unique_name_ = a11y_->getUniqueName();
      register_root();
      register_cache();
      for (const gui::UiNodeId id : kAllNodes) register_node(id);
      registry_ = sdbus::createProxy(*a11y_, "org.a11y.atspi.Registry", kRootPath);
      embed_call_ = registry_->callMethodAsync("Embed")
                        .onInterface("org.a11y.atspi.Socket")
                        .withArguments(ObjectRef{unique_name_, sdbus::ObjectPath(kRootPath)})
                        .uponReplyInvoke([this](const sdbus::Error* error, ObjectRef socket) {
                          if (error == nullptr) socket_ = std::move(socket);
                        });
    } catch (const sdbus::Error&) {
      drop_accessibility_bus();
      return;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->active = true;
    }
    sink_(gui::InitialTreeRequested{});
  }

  // Clearing active and the pending tree first stops publish_if_active from queueing trees for a
  // bus that is going away.
  void deactivate(bool tell_window) {
    if (!a11y_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->active = false;
      shared_->pending_tree.reset();
    }
    drop_accessibility_bus();
    if (tell_window) sink_(gui::AccessibilityDeactivated{});
  }

  // The pending call, the proxy and the objects belong to the connection, so they go before it. An
  // empty served_ makes the next activation's first tree count as first.
  void drop_accessibility_bus() {
    embed_call_ = {};
    registry_.reset();
    objects_.clear();
    a11y_.reset();
    served_ = TreeUpdate{};
    socket_.reset();
  }

  // Handles every request already queued. A session bus error ends the run loop.
  bool pump_session() {
    try {
      while (session_->processPendingRequest()) {
      }
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  // An error here drops only the accessibility bus and tells the window. The session bus stays, so
  // a later status change can connect again.
  void pump_accessibility_bus() {
    if (!a11y_) return;
    try {
      while (a11y_ && a11y_->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
      deactivate(true);
    }
  }

  // Polls the wake descriptor and each bus descriptor using the shortest non-negative bus timeout,
  // or waits forever when no bus has one. For example, 250 ms on the session bus and none on the
  // other gives a 250 ms wait. If a bus cannot report its poll data, the timeout is 0 and the loop
  // comes round again at once.
  void wait_for_work() {
    std::array<pollfd, 3> fds{};
    int count = 0;
    int timeout = -1;
    fds[count++] = pollfd{shared_->wake_fd->fd(), POLLIN, 0};
    const auto add = [&](sdbus::IConnection& connection) {
      const auto data = connection.getEventLoopPollData();
      fds[count++] = pollfd{data.fd, data.events, 0};
      const int t = data.getPollTimeout();
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    };
    try {
      add(*session_);
      if (a11y_) add(*a11y_);
    } catch (const sdbus::Error&) {
      timeout = 0;
    }
    if (::poll(fds.data(), static_cast<nfds_t>(count), timeout) > 0 &&
        (fds[0].revents & POLLIN) != 0) {
      // Draining after a wake lets the next poll block again.
      shared_->wake_fd->drain();
    }
  }

  bool stopping() {
    std::lock_guard lock(shared_->mutex);
    return shared_->stop;
  }

  // Copies out under the lock and does the bus work after releasing it, so the window thread never
  // waits on D-Bus. While inactive, a taken tree is dropped but a placement is kept for later.
  void take_pending() {
    std::optional<TreeUpdate> tree;
    std::optional<WindowPlacement> placement;
    {
      std::lock_guard lock(shared_->mutex);
      tree = std::exchange(shared_->pending_tree, std::nullopt);
      if (shared_->placement_changed) {
        placement = shared_->placement;
        shared_->placement_changed = false;
      }
    }
    if (!a11y_) {
      if (placement) placement_ = *placement;
      return;
    }
    try {
      // Placement is applied first, so a tree's focus events see the current window focus.
      if (placement) apply_placement(*placement);
      if (tree) apply_tree(std::move(*tree));
    } catch (const sdbus::Error&) {
      deactivate(true);
    }
  }

  // Objects ---------------------------------------------------------------

  ObjectRef ref(gui::UiNodeId id) const {
    return ObjectRef{unique_name_, sdbus::ObjectPath(node_path(id))};
  }
  ObjectRef root_ref() const { return ObjectRef{unique_name_, sdbus::ObjectPath(kRootPath)}; }
  static ObjectRef null_ref() { return ObjectRef{std::string(), sdbus::ObjectPath(kNullPath)}; }

  // Every handler that needs the node goes through here, so calls on an object whose node is not
  // served fail with UnknownObject.
  const Node& need(gui::UiNodeId id) const {
    const Node* node = served_.find(id);
    if (node == nullptr) throw_unknown(id);
    return *node;
  }

  // The node whose children list holds id, or null for the root.
  const Node* parent_of(const TreeUpdate& tree, gui::UiNodeId id) const {
    for (const Node& node : tree.nodes) {
      if (std::find(node.children.begin(), node.children.end(), id) != node.children.end()) {
        return &node;
      }
    }
    return nullptr;
  }

  std::vector<ObjectRef> children_refs(const Node& node) const {
    std::vector<ObjectRef> refs;
    for (const gui::UiNodeId child : node.children) refs.push_back(ref(child));
    return refs;
  }

  // The root is index 0 under the application while a tree is served. An id that is in no children
  // list and is not the root gives -1.
  std::int32_t index_in_parent(const TreeUpdate& tree, gui::UiNodeId id) const {
    const Node* parent = parent_of(tree, id);
    if (parent == nullptr) return id == tree.root && !tree.nodes.empty() ? 0 : -1;
    const auto it = std::find(parent->children.begin(), parent->children.end(), id);
    return static_cast<std::int32_t>(it - parent->children.begin());
  }

  // Returns the tree's focus when that node is present, else the root, and nothing for an empty
  // tree.
  std::optional<gui::UiNodeId> effective_focus(const TreeUpdate& tree) const {
    if (tree.nodes.empty()) return std::nullopt;
    return tree.find(tree.focus) != nullptr ? tree.focus : tree.root;
  }

  // A node that is not served reports only the defunct state. Focused is reported only while the
  // window itself is focused and this node is the effective focus.
  std::vector<std::uint32_t> states_of(gui::UiNodeId id) const {
    const Node* node = served_.find(id);
    if (node == nullptr) return state_words({kStateDefunct});
    std::vector<std::uint32_t> states = {kStateEnabled, kStateSensitive, kStateVisible,
                                         kStateShowing};
    const bool focused = placement_.focused && effective_focus(served_) == id;
    switch (node->role) {
      case Role::Window:
        states.push_back(kStateResizable);
        states.push_back(kStateFocusable);
        if (placement_.focused) states.push_back(kStateActive);
        break;
      case Role::Button:
        states.push_back(kStateFocusable);
        break;
      case Role::ProgressIndicator:
        states.push_back(kStateHorizontal);
        states.push_back(kStateReadOnly);
        break;
      case Role::Label:
        if (id == gui::kErrorMessageNode) states.push_back(kStateMultiLine);
        break;
    }
    if (focused) states.push_back(kStateFocused);
    return state_words(states);
  }

  // Screen coordinates add the window's position when it is known and equal window coordinates
  // otherwise. Parent coordinates subtract the parent's top-left corner. Any other kind gives
  // window coordinates.
  PixelRect rect_in(const Node& node, std::uint32_t coord_type) const {
    PixelRect rect = window_rect(node.bounds);
    if (coord_type == kCoordScreen && placement_.position) {
      rect.x += placement_.position->x;
      rect.y += placement_.position->y;
    } else if (coord_type == kCoordParent) {
      if (const Node* parent = parent_of(served_, node.id)) {
        const PixelRect origin = window_rect(parent->bounds);
        rect.x -= origin.x;
        rect.y -= origin.y;
      }
    }
    return rect;
  }

  using Relation = sdbus::Struct<std::uint32_t, std::vector<ObjectRef>>;

  // Both directions come from described_by. In the error state the status is described by the
  // error message, and the error message is the description for the status. A described_by that
  // names an absent node gives no relation.
  std::vector<Relation> relations_of(const Node& node) const {
    std::vector<Relation> relations;
    if (node.described_by && served_.find(*node.described_by) != nullptr) {
      relations.push_back(Relation{kRelationDescribedBy, {ref(*node.described_by)}});
    }
    std::vector<ObjectRef> described;
    for (const Node& other : served_.nodes) {
      if (other.described_by == node.id) described.push_back(ref(other.id));
    }
    if (!described.empty()) {
      relations.push_back(Relation{kRelationDescriptionFor, std::move(described)});
    }
    return relations;
  }

  // Half-open: the right and bottom edges lie outside, so two touching rectangles never both
  // contain a point.
  static bool inside(const PixelRect& rect, std::int32_t x, std::int32_t y) {
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
  }

  // Handlers read served_ when they are called, so one registration answers for every later tree.
  void register_common(sdbus::IObject& object, gui::UiNodeId id) {
    object.registerProperty("Name").onInterface(kAccessible).withGetter([this, id] {
      return presented_name(need(id));
    });
    object.registerProperty("Description").onInterface(kAccessible).withGetter([this, id] {
      return need(id).description.value_or(std::string());
    });
    object.registerProperty("Parent").onInterface(kAccessible).withGetter([this, id] {
      // Called only for its throw on an absent node.
      need(id);
      const Node* parent = parent_of(served_, id);
      // The window node, which no other node lists, reports the application root as its parent.
      return parent == nullptr ? root_ref() : ref(parent->id);
    });
    object.registerProperty("ChildCount").onInterface(kAccessible).withGetter([this, id] {
      return static_cast<std::int32_t>(need(id).children.size());
    });
    object.registerProperty("Locale").onInterface(kAccessible).withGetter([] {
      return locale_name();
    });
    object.registerProperty("AccessibleId").onInterface(kAccessible).withGetter([id] {
      return accessible_id(id);
    });
    object.registerMethod("GetChildAtIndex")
        .onInterface(kAccessible)
        .implementedAs([this, id](std::int32_t index) {
          const Node& node = need(id);
          if (index < 0 || static_cast<std::size_t>(index) >= node.children.size()) {
            throw sdbus::Error(kInvalidArgs, "child index out of range");
          }
          return ref(node.children[static_cast<std::size_t>(index)]);
        });
    object.registerMethod("GetChildren").onInterface(kAccessible).implementedAs([this, id] {
      return children_refs(need(id));
    });
    object.registerMethod("GetIndexInParent").onInterface(kAccessible).implementedAs([this, id] {
      need(id);
      return index_in_parent(served_, id);
    });
    object.registerMethod("GetRelationSet").onInterface(kAccessible).implementedAs([this, id] {
      return relations_of(need(id));
    });
    object.registerMethod("GetRole").onInterface(kAccessible).implementedAs([id] {
      return role_number(id);
    });
    object.registerMethod("GetRoleName").onInterface(kAccessible).implementedAs([id] {
      return role_name(id);
    });
    object.registerMethod("GetLocalizedRoleName").onInterface(kAccessible).implementedAs([id] {
      return role_name(id);
    });
    object.registerMethod("GetState").onInterface(kAccessible).implementedAs([this, id] {
      return states_of(id);
    });
    object.registerMethod("GetAttributes").onInterface(kAccessible).implementedAs([this, id] {
      std::map<std::string, std::string> attributes;
      if (need(id).live_polite) {
        attributes["live"] = "polite";
        attributes["container-live"] = "polite";
      }
      return attributes;
    });
    object.registerMethod("GetApplication").onInterface(kAccessible).implementedAs([this] {
      return root_ref();
    });
    // Lists the same interfaces that register_node registers for this id.
    object.registerMethod("GetInterfaces").onInterface(kAccessible).implementedAs([id] {
      std::vector<std::string> interfaces = {kAccessible, kComponent};
      if (role_of(id) == Role::Button) interfaces.emplace_back(kAction);
      if (role_of(id) == Role::ProgressIndicator) interfaces.emplace_back(kValue);
      if (role_of(id) == Role::Label) interfaces.emplace_back(kText);
      return interfaces;
    });
  }

  void register_component(sdbus::IObject& object, gui::UiNodeId id) {
    object.registerMethod("GetExtents")
        .onInterface(kComponent)
        .implementedAs([this, id](std::uint32_t coord_type) {
          const PixelRect r = rect_in(need(id), coord_type);
          return sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, std::int32_t>{
              r.x, r.y, r.width, r.height};
        });
    object.registerMethod("GetPosition")
        .onInterface(kComponent)
        .implementedAs([this, id](std::uint32_t coord_type) {
          const PixelRect r = rect_in(need(id), coord_type);
          return std::tuple<std::int32_t, std::int32_t>{r.x, r.y};
        });
    // The size does not depend on the coordinate kind, so none is taken.
    object.registerMethod("GetSize").onInterface(kComponent).implementedAs([this, id] {
      const PixelRect r = window_rect(need(id).bounds);
      return std::tuple<std::int32_t, std::int32_t>{r.width, r.height};
    });
    object.registerMethod("Contains")
        .onInterface(kComponent)
        .implementedAs([this, id](std::int32_t x, std::int32_t y, std::uint32_t coord_type) {
          return inside(rect_in(need(id), coord_type), x, y);
        });
    object.registerMethod("GetAccessibleAtPoint")
        .onInterface(kComponent)
        .implementedAs([this, id](std::int32_t x, std::int32_t y, std::uint32_t coord_type) {
          // Only direct children are tested, in their order. The first that contains the point
          // wins, and no hit gives the null object.
          for (const gui::UiNodeId child : need(id).children) {
            if (const Node* node = served_.find(child);
                node != nullptr && inside(rect_in(*node, coord_type), x, y)) {
              return ref(child);
            }
          }
          return null_ref();
        });
    object.registerMethod("GetLayer").onInterface(kComponent).implementedAs([this, id] {
      return need(id).role == Role::Window ? kLayerWindow : kLayerWidget;
    });
    object.registerMethod("GetMDIZOrder").onInterface(kComponent).implementedAs([this, id] {
      return static_cast<std::int16_t>(need(id).role == Role::Window ? 0 : -1);
    });
    object.registerMethod("GrabFocus")
        .onInterface(kComponent)
        .implementedAs([this, id](sdbus::Result<bool>&& result) {
          // Only a node that lists the Focus action accepts, and only then is a focus request sent
          // to the window.
          const Node& node = need(id);
          const bool focusable = std::find(node.actions.begin(), node.actions.end(),
                                           NodeAction::Focus) != node.actions.end();
          reply_then_request(result, focusable,
                             gui::ActionRequested{id, gui::AccessibilityAction::Focus});
        });
    object.registerMethod("GetAlpha").onInterface(kComponent).implementedAs([] { return 1.0; });
  }

  void register_action(sdbus::IObject& object, gui::UiNodeId id) {
    // Returns null for an index outside the node's actions.
    const auto action_at = [this, id](std::int32_t index) -> const NodeAction* {
      const Node& node = need(id);
      if (index < 0 || static_cast<std::size_t>(index) >= node.actions.size()) return nullptr;
      return &node.actions[static_cast<std::size_t>(index)];
    };
    // The interface description spells it nActions; clients read NActions.
    for (const char* name : {"NActions", "nActions"}) {
      object.registerProperty(name).onInterface(kAction).withGetter(
          [this, id] { return static_cast<std::int32_t>(need(id).actions.size()); });
    }
    object.registerMethod("GetName").onInterface(kAction).implementedAs(
        [action_at](std::int32_t index) {
          const NodeAction* action = action_at(index);
          return action == nullptr ? std::string() : action_name(*action);
        });
    object.registerMethod("GetDescription").onInterface(kAction).implementedAs([](std::int32_t) {
      return std::string();
    });
    object.registerMethod("GetKeyBinding").onInterface(kAction).implementedAs([](std::int32_t) {
      return std::string();
    });
    object.registerMethod("GetActions").onInterface(kAction).implementedAs([this, id] {
      std::vector<sdbus::Struct<std::string, std::string, std::string>> actions;
      for (const NodeAction action : need(id).actions) {
        actions.push_back({action_name(action), std::string(), std::string()});
      }
      return actions;
    });
    object.registerMethod("DoAction")
        .onInterface(kAction)
        .implementedAs([this, id, action_at](sdbus::Result<bool>&& result, std::int32_t index) {
          // An index outside the actions replies false and requests nothing, because a request is
          // sent only when accepted.
          const NodeAction* action = action_at(index);
          reply_then_request(
              result, action != nullptr,
              gui::ActionRequested{id, action == nullptr ? gui::AccessibilityAction::Other
                                                         : request_action(*action)});
        });
  }

  // The reply goes out first: a click on Cancel ends the process at once, and
  // the client must not be left without an answer.
  void reply_then_request(const sdbus::Result<bool>& result, bool accepted,
                          gui::AccessibilityRequest request) {
    result.returnResults(accepted);
    if (accepted) sink_(std::move(request));
  }

  // Absent values read as 0. MinimumIncrement and Text are fixed, but they still fail for an
  // unserved node.
  void register_value(sdbus::IObject& object, gui::UiNodeId id) {
    object.registerProperty("MinimumValue").onInterface(kValue).withGetter([this, id] {
      return need(id).min_value.value_or(0.0);
    });
    object.registerProperty("MaximumValue").onInterface(kValue).withGetter([this, id] {
      return need(id).max_value.value_or(0.0);
    });
    object.registerProperty("MinimumIncrement").onInterface(kValue).withGetter([this, id] {
      need(id);
      return 0.0;
    });
    object.registerProperty("CurrentValue").onInterface(kValue).withGetter([this, id] {
      return need(id).numeric_value.value_or(0.0);
    });
    object.registerProperty("Text").onInterface(kValue).withGetter([this, id] {
      need(id);
      return std::string();
    });
  }

  // Granularity (GetStringAtOffset) and boundary (the older Get*Offset
  // calls) numbers: character 0; word 1 (and word end 2 for boundaries).
  static TextUnit unit_of(std::uint32_t kind, bool boundary) {
    if (kind == 0) return TextUnit::Character;
    if (kind == 1 || (boundary && kind == 2)) return TextUnit::Word;
    return TextUnit::Whole;
  }

  static std::tuple<std::string, std::int32_t, std::int32_t> range_tuple(TextRange range) {
    return {std::move(range.text), range.start, range.end};
  }

  // The bridge does not know where the text engine placed each glyph: the
  // characters are spread evenly over one line of the label's bounds.
  PixelRect character_rect(const Node& node, std::int32_t start, std::int32_t end,
                           std::uint32_t coord_type) const {
    PixelRect rect = rect_in(node, coord_type);
    const std::int32_t n = std::max(LabelText(presented_name(node)).length(), 1);
    start = std::clamp(start, 0, n);
    end = std::clamp(end, start, n);
    const auto at = [&](std::int32_t offset) {
      return rect.x + static_cast<std::int32_t>(static_cast<std::int64_t>(rect.width) * offset / n);
    };
    return PixelRect{at(start), rect.y, at(end) - at(start), rect.height};
  }

  void register_text(sdbus::IObject& object, gui::UiNodeId id) {
    // Rebuilt from the current tree on every call, so text calls always see the latest name.
    const auto text = [this, id] { return LabelText(presented_name(need(id))); };
    object.registerProperty("CharacterCount").onInterface(kText).withGetter([text] {
      return text().length();
    });
    object.registerProperty("CaretOffset").onInterface(kText).withGetter([this, id] {
      need(id);
      return std::int32_t{0};
    });
    object.registerMethod("GetText").onInterface(kText).implementedAs(
        [text](std::int32_t start, std::int32_t end) { return text().slice(start, end); });
    object.registerMethod("GetCharacterAtOffset")
        .onInterface(kText)
        .implementedAs([text](std::int32_t offset) { return text().code_point_at(offset); });
    object.registerMethod("GetStringAtOffset")
        .onInterface(kText)
        .implementedAs([text](std::int32_t offset, std::uint32_t granularity) {
          return range_tuple(text().unit_at(offset, unit_of(granularity, false)));
        });
    object.registerMethod("GetTextAtOffset")
        .onInterface(kText)
        .implementedAs([text](std::int32_t offset, std::uint32_t boundary) {
          return range_tuple(text().unit_at(offset, unit_of(boundary, true)));
        });
    // A label is one line: only characters have neighbours.
    for (const auto& [method, step] :
         {std::pair{"GetTextBeforeOffset", -1}, std::pair{"GetTextAfterOffset", 1}}) {
      object.registerMethod(method).onInterface(kText).implementedAs(
          [text, step = step](std::int32_t offset, std::uint32_t boundary) {
            // For any other unit the reply is an empty range at the offset itself.
            if (unit_of(boundary, true) != TextUnit::Character) {
              return range_tuple(TextRange{{}, offset, offset});
            }
            // Returns the character one before or one after the offset, as unit_at finds it.
            return range_tuple(text().unit_at(offset + step, TextUnit::Character));
          });
    }
    // Labels have no selection and no caret to move, so each selection and caret call reports
    // nothing or refuses.
    object.registerMethod("GetNSelections").onInterface(kText).implementedAs([] {
      return std::int32_t{0};
    });
    object.registerMethod("GetSelection").onInterface(kText).implementedAs([](std::int32_t) {
      return std::tuple<std::int32_t, std::int32_t>{0, 0};
    });
    object.registerMethod("AddSelection")
        .onInterface(kText)
        .implementedAs([](std::int32_t, std::int32_t) { return false; });
    object.registerMethod("RemoveSelection").onInterface(kText).implementedAs([](std::int32_t) {
      return false;
    });
    object.registerMethod("SetSelection")
        .onInterface(kText)
        .implementedAs([](std::int32_t, std::int32_t, std::int32_t) { return false; });
    object.registerMethod("SetCaretOffset").onInterface(kText).implementedAs([](std::int32_t) {
      return false;
    });
    using Attributes = std::map<std::string, std::string>;
    // One run with no attributes covers the whole text.
    object.registerMethod("GetAttributes").onInterface(kText).implementedAs([text](std::int32_t) {
      return std::tuple<Attributes, std::int32_t, std::int32_t>{{}, 0, text().length()};
    });
    object.registerMethod("GetAttributeRun")
        .onInterface(kText)
        .implementedAs([text](std::int32_t, bool) {
          return std::tuple<Attributes, std::int32_t, std::int32_t>{{}, 0, text().length()};
        });
    object.registerMethod("GetAttributeValue")
        .onInterface(kText)
        .implementedAs([](std::int32_t, const std::string&) { return std::string(); });
    object.registerMethod("GetDefaultAttributes").onInterface(kText).implementedAs([] {
      return Attributes{};
    });
    object.registerMethod("GetDefaultAttributeSet").onInterface(kText).implementedAs([] {
      return std::vector<std::string>{};
    });
    using Extents = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>;
    object.registerMethod("GetCharacterExtents")
        .onInterface(kText)
        .implementedAs([this, id](std::int32_t offset, std::uint32_t coord_type) {
          const PixelRect r = character_rect(need(id), offset, offset + 1, coord_type);
          return Extents{r.x, r.y, r.width, r.height};
        });
    object.registerMethod("GetRangeExtents")
        .onInterface(kText)
        .implementedAs([this, id](std::int32_t start, std::int32_t end, std::uint32_t coord_type) {
          const PixelRect r = character_rect(need(id), start, end, coord_type);
          return Extents{r.x, r.y, r.width, r.height};
        });
    object.registerMethod("GetOffsetAtPoint")
        .onInterface(kText)
        .implementedAs([this, id](std::int32_t x, std::int32_t y, std::uint32_t coord_type) {
          const Node& node = need(id);
          const std::int32_t n = LabelText(presented_name(node)).length();
          // Tries each character's rectangle in turn; a point outside all of them gives -1.
          for (std::int32_t offset = 0; offset < n; ++offset) {
            if (inside(character_rect(node, offset, offset + 1, coord_type), x, y)) return offset;
          }
          return std::int32_t{-1};
        });
    object.registerMethod("GetBoundedRanges")
        .onInterface(kText)
        .implementedAs([](std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t) {
          // The bridge reports no bounded ranges and refuses to scroll.
          return std::vector<
              sdbus::Struct<std::int32_t, std::int32_t, std::string, sdbus::Variant>>{};
        });
    object.registerMethod("ScrollSubstringTo")
        .onInterface(kText)
        .implementedAs([](std::int32_t, std::int32_t, std::uint32_t) { return false; });
    object.registerMethod("ScrollSubstringToPoint")
        .onInterface(kText)
        .implementedAs([](std::int32_t, std::int32_t, std::uint32_t, std::int32_t, std::int32_t) {
          return false;
        });
  }

  // Objects are kept under their path, which lets emit find them and keeps them registered until
  // objects_ is cleared.
  void register_node(gui::UiNodeId id) {
    auto object = sdbus::createObject(*a11y_, node_path(id));
    register_common(*object, id);
    register_component(*object, id);
    if (role_of(id) == Role::Button) register_action(*object, id);
    if (role_of(id) == Role::ProgressIndicator) register_value(*object, id);
    if (role_of(id) == Role::Label) register_text(*object, id);
    object->finishRegistration();
    objects_[node_path(id)] = std::move(object);
  }

  // The application object. Its only child is the window root, and only while a tree is served.
  // Its parent is the socket from Embed's reply, or the null object until that reply arrives.
  void register_root() {
    auto object = sdbus::createObject(*a11y_, kRootPath);
    auto& root = *object;
    root.registerProperty("Name").onInterface(kAccessible).withGetter([] {
      return std::string(kApplicationName);
    });
    root.registerProperty("Description").onInterface(kAccessible).withGetter([] {
      return std::string();
    });
    root.registerProperty("Parent").onInterface(kAccessible).withGetter([this] {
      return socket_.value_or(null_ref());
    });
    root.registerProperty("ChildCount").onInterface(kAccessible).withGetter([this] {
      return static_cast<std::int32_t>(served_.nodes.empty() ? 0 : 1);
    });
    root.registerProperty("Locale").onInterface(kAccessible).withGetter([] {
      return locale_name();
    });
    root.registerProperty("AccessibleId").onInterface(kAccessible).withGetter([] {
      return std::string();
    });
    root.registerMethod("GetChildAtIndex")
        .onInterface(kAccessible)
        .implementedAs([this](std::int32_t index) {
          if (index != 0 || served_.nodes.empty()) {
            throw sdbus::Error(kInvalidArgs, "child index out of range");
          }
          return ref(served_.root);
        });
    root.registerMethod("GetChildren").onInterface(kAccessible).implementedAs([this] {
      std::vector<ObjectRef> refs;
      if (!served_.nodes.empty()) refs.push_back(ref(served_.root));
      return refs;
    });
    root.registerMethod("GetIndexInParent").onInterface(kAccessible).implementedAs([] {
      return std::int32_t{-1};
    });
    root.registerMethod("GetRelationSet").onInterface(kAccessible).implementedAs([] {
      return std::vector<sdbus::Struct<std::uint32_t, std::vector<ObjectRef>>>{};
    });
    root.registerMethod("GetRole").onInterface(kAccessible).implementedAs([] {
      return kRoleApplication;
    });
    root.registerMethod("GetRoleName").onInterface(kAccessible).implementedAs([] {
      return std::string("application");
    });
    root.registerMethod("GetLocalizedRoleName").onInterface(kAccessible).implementedAs([] {
      return std::string("application");
    });
    root.registerMethod("GetState").onInterface(kAccessible).implementedAs([] {
      return state_words({});
    });
    root.registerMethod("GetAttributes").onInterface(kAccessible).implementedAs([] {
      return std::map<std::string, std::string>{};
    });
    root.registerMethod("GetApplication").onInterface(kAccessible).implementedAs([this] {
      return root_ref();
    });
    root.registerMethod("GetInterfaces").onInterface(kAccessible).implementedAs([] {
      return std::vector<std::string>{kAccessible, kApplication};
    });
    root.registerProperty("ToolkitName").onInterface(kApplication).withGetter([] {
      return std::string();
    });
    root.registerProperty("Version").onInterface(kApplication).withGetter([] {
      return std::string();
    });
    root.registerProperty("AtspiVersion").onInterface(kApplication).withGetter([] {
      return std::string("2.1");
    });
    // The registry may set the id; it is stored and read back as given.
    root.registerProperty("Id")
        .onInterface(kApplication)
        .withGetter([this] { return application_id_; })
        .withSetter([this](const std::int32_t& id) { application_id_ = id; });
    root.registerMethod("GetLocale").onInterface(kApplication).implementedAs([](std::uint32_t) {
      return locale_name();
    });
    root.finishRegistration();
    objects_[kRootPath] = std::move(object);
  }

  // Clients ask for a bulk copy first; they walk the tree themselves when it
  // is empty.
  void register_cache() {
    using CacheItem = sdbus::Struct<ObjectRef, ObjectRef, ObjectRef, std::int32_t, std::int32_t,
                                    std::vector<std::string>, std::string, std::uint32_t,
                                    std::vector<std::uint32_t>>;
    auto object = sdbus::createObject(*a11y_, "/org/a11y/atspi/cache");
    object->registerMethod("GetItems").onInterface("org.a11y.atspi.Cache").implementedAs([] {
      return std::vector<CacheItem>{};
    });
    object->finishRegistration();
    objects_["/org/a11y/atspi/cache"] = std::move(object);
  }

  // Events ----------------------------------------------------------------

  void emit(const std::string& path, const char* interface, const char* member,
            const std::string& detail, std::int32_t detail1, const sdbus::Variant& data,
            std::int32_t detail2 = 0) {
    const auto it = objects_.find(path);
    if (it == objects_.end()) return;
    auto signal = it->second->createSignal(interface, member);
    signal << detail << detail1 << detail2 << data << PropertyMap{};
    it->second->emitSignal(signal);
  }

  void emit_state(gui::UiNodeId id, const char* state, bool on) {
    emit(node_path(id), kEventObject, "StateChanged", state, on ? 1 : 0,
         sdbus::Variant(std::int32_t{0}));
  }

  void emit_property(gui::UiNodeId id, const char* property, const sdbus::Variant& value) {
    emit(node_path(id), kEventObject, "PropertyChange", property, 0, value);
  }

  void announce(gui::UiNodeId id, const std::string& text) {
    // detail1 carries the politeness level.
    emit(node_path(id), kEventObject, "Announcement", "", kLivePolite, sdbus::Variant(text));
  }

  // The parent and index come from the tree passed in. For a removal that is the previous tree, so
  // the event names where the node was.
  void emit_children_changed(const TreeUpdate& tree, gui::UiNodeId id, const char* operation) {
    const Node* parent = parent_of(tree, id);
    const std::string parent_path = parent == nullptr ? kRootPath : node_path(parent->id);
    emit(parent_path, kEventObject, "ChildrenChanged", operation, index_in_parent(tree, id),
         sdbus::Variant(ref(id)));
  }

  // Sends nothing while the window is unfocused or the effective focus stayed the same. The old
  // node's unfocus goes out only if it is still served.
  void emit_focus_change(const TreeUpdate& previous) {
    const auto old_focus = effective_focus(previous);
    const auto new_focus = effective_focus(served_);
    if (!placement_.focused || old_focus == new_focus) return;
    if (old_focus && served_.find(*old_focus) != nullptr) emit_state(*old_focus, "focused", false);
    if (new_focus) emit_state(*new_focus, "focused", true);
  }

  // A live node that is new or shows a new text: its name changes, the
  // notification is shown again and the text is announced. No text-changed
  // events: Orca 43 takes one on the status for a move of the focus onto it,
  // and then speaks its every name change a second time.
  void emit_live_change(const Node& node, const Node* before, bool first) {
    // A node that was already there gets a name-change event, and the status notification is shown
    // again each time. A new node in the first tree is shown but not announced; any later new or
    // changed live node is announced.
    const std::string name = presented_name(node);
    if (before != nullptr) emit_property(node.id, "accessible-name", sdbus::Variant(name));
    if (presented_as_notification(node.id)) emit_state(node.id, "showing", true);
    if (before != nullptr || !first) announce(node.id, name);
  }

  // served_ takes the new tree before any event, so clients calling back during the events see it.
  // Removed nodes are hidden and removed using the previous tree. New nodes are added and shown,
  // with the status notification's showing left to the live step. Changes of name, description and
  // value follow, and live changes wait until all structure events are out.
  void apply_tree(TreeUpdate next) {
    const TreeUpdate previous = std::exchange(served_, std::move(next));
    // An empty previous tree marks the first tree after activation.
    const bool first = previous.nodes.empty();

    for (const Node& old : previous.nodes) {
      if (served_.find(old.id) != nullptr) continue;
      emit_state(old.id, "showing", false);
      emit_children_changed(previous, old.id, "remove");
    }
    std::vector<std::pair<const Node*, const Node*>> live;
    for (const Node& node : served_.nodes) {
      const Node* before = previous.find(node.id);
      if (before == nullptr) {
        emit_children_changed(served_, node.id, "add");
        if (!presented_as_notification(node.id)) emit_state(node.id, "showing", true);
        if (node.live_polite) live.emplace_back(&node, nullptr);
        continue;
      }
      const std::string name = presented_name(node);
      if (name != presented_name(*before)) {
        if (node.live_polite) {
          live.emplace_back(&node, before);
        } else {
          // A name change on a node that is not live goes out at once, among the structure events.
          emit_property(node.id, "accessible-name", sdbus::Variant(name));
        }
      }
      if (node.description != before->description) {
        emit_property(node.id, "accessible-description",
                      sdbus::Variant(node.description.value_or(std::string())));
      }
      if (node.numeric_value != before->numeric_value) {
        emit_property(node.id, "accessible-value",
                      sdbus::Variant(node.numeric_value.value_or(0.0)));
      }
    }
    // Screen readers speak in the order of the events: a new window first
    // and then what it says; later, what changed before where the focus went.
    if (first) emit_focus_change(previous);
    for (const auto& [node, before] : live) emit_live_change(*node, before, first);
    if (!first) emit_focus_change(previous);
  }

  // The placement is always stored, but events go out only when the window's focus flipped and a
  // tree is served. A move alone sends nothing, because screen extents are computed on request.
  void apply_placement(const WindowPlacement& placement) {
    const bool focus_changed = placement.focused != placement_.focused;
    placement_ = placement;
    if (!focus_changed || served_.nodes.empty()) return;
    // The root is the first node, so its name is the window title.
    const std::string title = presented_name(served_.nodes.front());
    emit(node_path(served_.root), kEventWindow, placement.focused ? "Activate" : "Deactivate", "",
         0, sdbus::Variant(title));
    emit_state(served_.root, "active", placement.focused);
    if (const auto focus = effective_focus(served_))
      emit_state(*focus, "focused", placement.focused);
  }

  std::shared_ptr<AtspiBridge::Shared> shared_;
  RequestSink sink_;
  // The thread's own copy of the placement, updated by take_pending and apply_placement.
  WindowPlacement placement_;

  std::unique_ptr<sdbus::IConnection> session_;
  std::unique_ptr<sdbus::IProxy> status_proxy_;
  // The last known values of the two status flags. status_dirty_ asks run to act on them, and
  // reread_status_ asks for them to be read again first.
  bool is_enabled_ = false;
  bool screen_reader_enabled_ = false;
  bool status_dirty_ = false;
  bool reread_status_ = false;

  std::unique_ptr<sdbus::IConnection> a11y_;
  std::string unique_name_;
  std::map<std::string, std::unique_ptr<sdbus::IObject>> objects_;
  std::unique_ptr<sdbus::IProxy> registry_;
  sdbus::PendingAsyncCall embed_call_;
  std::optional<ObjectRef> socket_;
  std::int32_t application_id_ = 0;
  // The tree clients are answered from; it is empty while nothing is served.
  TreeUpdate served_ = TreeUpdate{.nodes = {}};
};

}  // namespace

// No session bus address, or one that cannot be connected to, means no bridge.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && is_connectable_bus_address(address);
}

AtspiBridge::AtspiBridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Returns null when there is no session bus, no wake descriptor or no thread; the window then runs
// without accessibility. The thread holds its own pointer to Shared.
std::unique_ptr<AtspiBridge> AtspiBridge::start(RequestSink sink, WindowPlacement placement) {
  if (!session_bus_configured()) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->placement = placement;
  auto wake_fd = support::os::WakeFd::create();
  if (!wake_fd) return nullptr;
  shared->wake_fd.emplace(std::move(*wake_fd));
  try {
    shared->thread = std::thread([shared, sink = std::move(sink), placement]() mutable {
      pthread_setname_np(pthread_self(), "a11y-bridge");
      try {
        BridgeThread(shared, std::move(sink), placement).run();
      } catch (const std::exception&) {
        // The window goes on without accessibility.
      }
      // Whether run returned or threw, the window stops publishing once the thread is done.
      std::lock_guard lock(shared->mutex);
      shared->active = false;
      shared->pending_tree.reset();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<AtspiBridge>(new AtspiBridge(std::move(shared)));
}

// stop is set under the lock and the wake makes the poll return, so the thread sees stop within
// one turn and the join can finish.
AtspiBridge::~AtspiBridge() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake();
  if (shared_->thread.joinable()) shared_->thread.join();
}

// build runs on the caller's thread with the mutex held, and only while active, so no tree is
// built when no client listens. A false return tells the caller the tree was skipped.
bool AtspiBridge::publish_if_active(const std::function<TreeUpdate()>& build) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->active) return false;
    shared_->pending_tree = build();
  }
  shared_->wake();
  return true;
}

bool AtspiBridge::active() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->active;
}

void AtspiBridge::set_placement(const WindowPlacement& placement) {
  {
    std::lock_guard lock(shared_->mutex);
    // An unchanged placement neither marks a change nor wakes the thread.
    if (shared_->placement == placement) return;
    shared_->placement = placement;
    shared_->placement_changed = true;
  }
  shared_->wake();
}

}  // namespace updater_bootstrap::accessibility
