// Drives the accessibility adapter over a stand-in window, the way the setup
// window does: reads state changes as lines on standard input, answers the
// bridge's initial-tree request with a tree, and prints every request the
// bridge sends as one line on standard output.
//
// Commands: checking | installing <download> <install> | paused | completed |
// focus <id> | resize <width> <height> <scale> | move <x> <y> |
// window-focus <0|1> | quit

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "src/accessibility/bridge_adapter.hpp"

namespace {

using namespace updater_bootstrap;

// Reports a size, scale and position that commands set directly; it refuses to create a surface
// because the probe draws nothing.
class StandInWindow final : public window_toolkit::Window {
 public:
  window_toolkit::PhysicalSize inner_size() const override { return size; }
  double scale_factor() const override { return scale; }
  std::optional<window_toolkit::PhysicalPosition> inner_position() const override {
    return position;
  }
  void set_visible(bool) override {}
  void request_redraw() override {}
  support::Result<std::unique_ptr<window_toolkit::Surface>, std::string> create_surface() override {
    return tl::unexpected(std::string("no surface in the probe"));
  }

  window_toolkit::PhysicalSize size{360, 380};
  double scale = 1;
  window_toolkit::PhysicalPosition position{100, 50};
};

struct Line {
  std::string text;
};
using Input = std::variant<gui::AccessibilityRequest, Line>;

// Merges bridge requests, which arrive on the bridge's thread, with input lines from the reader
// thread into one queue, so main handles both in arrival order on its own thread.
class Inbox {
 public:
  void push(Input input) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(input));
    }
    // Notifies after the lock is released, so the woken pop can take the mutex at once.
    ready_.notify_one();
  }
  Input pop() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; pop blocks until an item is queued.
    ready_.wait(lock, [this] { return !items_.empty(); });
    Input input = std::move(items_.front());
    items_.pop_front();
    return input;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Input> items_;
};

// std::endl flushes each line, so the driving process sees it without delay.
void say(const std::string& line) { std::cout << line << std::endl; }

std::string describe(const gui::AccessibilityRequest& request) {
  if (std::holds_alternative<gui::InitialTreeRequested>(request)) return "request initial-tree";
  if (std::holds_alternative<gui::AccessibilityDeactivated>(request)) return "request deactivated";
  const auto& action = std::get<gui::ActionRequested>(request);
  const char* name = action.action == gui::AccessibilityAction::Click   ? "click"
                     : action.action == gui::AccessibilityAction::Focus ? "focus"
                                                                        : "other";
  return "request action " + std::to_string(action.target) + " " + name;
}

gui::WindowState installing(double download, double install) {
  gui::WindowState state;
  state.summary = ProgressSummary{"Downloading\u2026", ProgressPercentages{download, install},
                                  ProgressPhase::Downloading};
  return state;
}

}  // namespace

int main() {
  Inbox inbox;
  StandInWindow window;
  auto adapter = accessibility::make_bridge_adapter(
      window, [&inbox](gui::AccessibilityRequest request) { inbox.push(request); });

  std::thread reader([&inbox] {
    std::string line;
    while (std::getline(std::cin, line)) inbox.push(Line{line});
    // End of input becomes "quit", so the loop ends even if the driver never sends that command.
    inbox.push(Line{"quit"});
  });

  gui::WindowState state;
  const auto layout = [&] {
    return gui::layout_for(window.size.width, window.size.height, window.scale);
  };
  say("ready");
  for (;;) {
    Input input = inbox.pop();
    if (auto* request = std::get_if<gui::AccessibilityRequest>(&input)) {
      say(describe(*request));
      if (std::holds_alternative<gui::InitialTreeRequested>(*request)) {
        // Answers with the current state; update_if_active builds nothing unless a client is
        // active.
        adapter->update_if_active(state, layout());
      } else if (const auto* action = std::get_if<gui::ActionRequested>(request);
                 action != nullptr && action->action == gui::AccessibilityAction::Focus &&
                 gui::is_visible_button(state, action->target)) {
        // Focus moves only onto a visible button; any other request is printed and changes no
        // state.
        state.focused = action->target;
        adapter->update_if_active(state, layout());
      }
      continue;
    }
    std::istringstream words(std::get<Line>(input).text);
    std::string command;
    words >> command;
    if (command == "quit") break;
    if (command == "checking") {
      state = gui::WindowState{};
    } else if (command == "installing") {
      double download = 0;
      double install = 0;
      words >> download >> install;
      // installing() returns a fresh state, so the current focus is saved and put back.
      const auto focused = state.focused;
      state = installing(download, install);
      state.focused = focused;
    } else if (command == "paused") {
      // Keeps the current summary, so "paused" after "installing" matches the test's paused state.
      state.error = "network unreachable";
      state.focused = gui::kRetryNode;
    } else if (command == "completed") {
      state.error.reset();
      state.summary = starting_summary();
      state.completed = gui::CompletedInstall{{1, 0, 1}, std::chrono::steady_clock::now()};
      state.focused = 0;
    } else if (command == "focus") {
      words >> state.focused;
    } else if (command == "resize") {
      words >> window.size.width >> window.size.height >> window.scale;
      // The event only refreshes the placement; the new size reaches the tree through layout() in
      // the update below.
      adapter->process_event(window, window_toolkit::window_event::Resized{window.size});
    } else if (command == "move") {
      words >> window.position.x >> window.position.y;
      // The adapter rereads the position at any event except CursorMoved while a client is active,
      // so a RedrawRequested event carries the move.
      adapter->process_event(window, window_toolkit::window_event::RedrawRequested{});
    } else if (command == "window-focus") {
      int focused = 1;
      words >> focused;
      // A Focused event updates the placement's focus flag even when no client is active.
      adapter->process_event(window, window_toolkit::window_event::Focused{focused != 0});
    }
    // Every command, unknown ones included, republishes the tree before "done" is printed.
    adapter->update_if_active(state, layout());
    say("done " + command);
  }
  // Destroys the adapter, and the bridge it owns, before "bye" is printed.
  adapter.reset();
  say("bye");
  // The driver closes standard input after "quit".
  reader.join();
  return 0;
}
