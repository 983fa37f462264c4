/*
 * Routes every event-loop event for the setup window. Resumed creates the window once, AboutToWait
 * drains install worker messages and paces redraws, user events carry accessibility requests, and
 * window events go first to the accessibility adapter and then to input handling. Input changes
 * WindowState (focus, pressed button, cursor, modifiers), and each change shown in the tree or
 * frame is republished through update_accessibility and redrawn. Window events are ignored until
 * both the window and its adapter exist; create_window attaches the adapter before showing the
 * window and starting installation.
 */
#include "src/gui/event_handling.hpp"
#include "support/overloaded.hpp"

#include <any>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/gui/accessibility_adapter.hpp"
#include "src/gui/accessibility_events.hpp"
#include "src/gui/buttons.hpp"
#include "src/gui/install_worker.hpp"
#include "src/gui/render/title_text.hpp"
#include "support/broken_invariant.hpp"

namespace updater_bootstrap::gui {

namespace we = window_toolkit::window_event;
using window_toolkit::ActiveEventLoop;
using window_toolkit::ElementState;
using window_toolkit::Key;
using window_toolkit::MouseButton;

namespace {

using support::Overloaded;

// Closing before installation completed exits the process with the cancel status; only after
// completion does the loop end normally.
void close_requested(SetupWindowApp& app, ActiveEventLoop& loop) {
  if (!app.state.completed) {
    app.effects.exit_process(kCancelStatus);
    return;
  }
  loop.exit();
}

// Something the tree and the frame show has changed.
void publish_and_redraw(SetupWindowApp& app) {
  update_accessibility(app);
  request_redraw(app);
}

void key_pressed(SetupWindowApp& app, Key key, ActiveEventLoop& loop) {
  switch (key) {
    // Enter and Space press the focused button; activate_button ignores an id that is not a
    // visible button, so a zero or hidden focus does nothing.
    case Key::Enter:
    case Key::Space:
      activate_button(app, app.state.focused, loop);
      return;
    case Key::Tab:
      // Shift reverses the cycle, read from the modifiers kept by ModifiersChanged.
      cycle_focus(app.state, app.modifiers.shift);
      publish_and_redraw(app);
      return;
    case Key::Escape:
      close_requested(app, loop);
      return;
    case Key::Other:
      return;
  }
}

void mouse_input(SetupWindowApp& app, const we::MouseInput& input, ActiveEventLoop& loop) {
  if (input.button != MouseButton::Left) return;
  if (input.state == ElementState::Pressed) {
    // A press only remembers and focuses the button under the cursor; activation waits for the
    // release.
    app.pressed = button_at(app.cursor, app);
    if (app.pressed) {
      app.state.focused = *app.pressed;
      publish_and_redraw(app);
    }
    return;
  }
  const std::optional<UiNodeId> pressed = std::exchange(app.pressed, std::nullopt);
  // A click counts only if the release lands on the same button as the press, so dragging off
  // cancels it; exchange clears the press either way.
  if (pressed && button_at(app.cursor, app) == pressed) activate_button(app, *pressed, loop);
}

void window_event(SetupWindowApp& app, const window_toolkit::WindowEventKind& event,
                  ActiveEventLoop& loop) {
  // Events that arrive before create_window has stored both the window and the adapter are
  // dropped.
  if (!app.accessibility_adapter || !app.window) return;
  app.accessibility_adapter->process_event(*app.window, event);
  std::visit(Overloaded{
                 [&](const we::Resized&) {
                   // The geometry changed, so a held press may no longer match the button it
                   // started on.
                   app.pressed.reset();
                   publish_and_redraw(app);
                 },
                 [&](const we::ScaleFactorChanged&) {
                   app.pressed.reset();
                   publish_and_redraw(app);
                 },
                 [&](const we::CloseRequested&) { close_requested(app, loop); },
                 [&](const we::Focused& focused) {
                   if (focused.focused) return;
                   // Losing focus drops any held press and modifiers so that neither lingers into
                   // the next focus.
                   app.pressed.reset();
                   app.modifiers = {};
                 },
                 [&](const we::ModifiersChanged& changed) { app.modifiers = changed.modifiers; },
                 [&](const we::CursorMoved& moved) {
                   app.cursor = CursorPosition{moved.x, moved.y};
                 },
                 [&](const we::CursorLeft&) { app.cursor.reset(); },
                 [&](const we::MouseInput& input) { mouse_input(app, input, loop); },
                 [&](const we::KeyboardInput& input) {
                   // Key repeats are ignored, so holding Enter activates a button once.
                   if (input.state != ElementState::Pressed || input.repeat) return;
                   key_pressed(app, input.key, loop);
                 },
                 [&](const we::RedrawRequested&) { app.effects.render(app, loop); },
             },
             event);
}

void accessibility_request(SetupWindowApp& app, const AccessibilityRequest& request,
                           ActiveEventLoop& loop) {
  std::visit(Overloaded{
                 [&](const InitialTreeRequested&) { update_accessibility(app); },
                 [&](const ActionRequested& action) {
                   // The target may be stale or hidden, so it is checked against the current
                   // visible buttons; Other actions are ignored.
                   if (!is_visible_button(app.state, action.target)) return;
                   if (action.action == AccessibilityAction::Focus) {
                     app.state.focused = action.target;
                     publish_and_redraw(app);
                   } else if (action.action == AccessibilityAction::Click) {
                     activate_button(app, action.target, loop);
                   }
                 },
                 [&](const AccessibilityDeactivated&) {},
             },
             request);
}

}  // namespace

void handle_event(SetupWindowApp& app, window_toolkit::Event event, ActiveEventLoop& loop) {
  std::visit(
      Overloaded{
          [&](const window_toolkit::Resumed&) {
            // Resumed may arrive more than once; the window is created only on the first.
            if (app.window) return;
            if (auto created = create_window(app, loop); !created) {
              // The error is kept in the app and the loop ends.
              app.window_error = std::move(created.error());
              loop.exit();
            }
          },
          [&](const window_toolkit::AboutToWait&) {
            if (app.window) wait_step(app, loop);
          },
          [&](const window_toolkit::UserEvent& user) {
            // Payloads of any other type are ignored.
            if (const auto* request = std::any_cast<AccessibilityRequest>(&user.payload)) {
              accessibility_request(app, *request, loop);
            }
          },
          [&](const window_toolkit::WindowEvent& window) { window_event(app, window.event, loop); },
      },
      event);
}

support::Result<void, std::string> create_window(SetupWindowApp& app, ActiveEventLoop& loop) {
  window_toolkit::WindowAttributes attributes;
  attributes.title = kWindowTitle;
  attributes.inner_size = {kContentWidth, kContentHeight};
  attributes.min_inner_size = window_toolkit::LogicalSize{kContentWidth, kContentHeight};
  // Hidden at first so the adapter is attached before the window is first shown.
  attributes.visible = false;
  attributes.app_id = kAppId;
  attributes.title_rasterizer = [renderer = app.renderer](const std::string& title, double scale) {
    // Without a renderer the title bar gets an empty TitleImage.
    return renderer ? render::draw_title_image(*renderer, title, scale)
                    : window_toolkit::TitleImage{};
  };
  auto window = loop.create_window(attributes);
  if (!window) return support::fail(std::move(window.error()));
  // Before the window is first shown, so that the bridge sees it appear.
  if (!app.effects.create_accessibility_adapter) {
    support::broken_invariant("invariant: the window is given its accessibility adapter");
  }
  app.accessibility_adapter = app.effects.create_accessibility_adapter(**window, app.proxy);
  auto surface = (*window)->create_surface();
  if (!surface) return support::fail(std::move(surface.error()));
  app.surface = std::move(*surface);
  (*window)->set_visible(true);
  app.window = std::move(*window);
  // Installation starts only after the window is visible and stored, so worker messages have a
  // window to update.
  start_install(app);
  return {};
}

void activate_button(SetupWindowApp& app, UiNodeId id, ActiveEventLoop&) {
  if (!is_visible_button(app.state, id)) return;
  if (id == kCancelNode) {
    app.effects.exit_process(kCancelStatus);
  } else if (id == kRetryNode) {
    start_install(app);
  }
  update_accessibility(app);
  request_redraw(app);
}

void wait_step(SetupWindowApp& app, ActiveEventLoop& loop) {
  bool received = false;
  while (auto message = app.worker_receiver.try_receive()) {
    received = true;
    if (auto* finished = std::get_if<worker_message::Finished>(&*message)) {
      // Finished means the worker is done: its thread is joined before the result is applied, and
      // exchange leaves install_thread empty for a later Retry.
      if (std::optional<std::thread> thread = std::exchange(app.install_thread, std::nullopt)) {
        if (thread->joinable()) thread->join();
      }
      apply_install_result(app.state, std::move(finished->result), app.effects.now());
    } else {
      // Any other message is taken as Progress; std::get would throw for a third alternative.
      app.state.summary = std::move(std::get<worker_message::Progress>(*message).summary);
    }
  }
  // The tree is republished once per batch of messages, not once per message.
  if (received) update_accessibility(app);
  const MonotonicInstant now = app.effects.now();
  // Redraws are paced at kRedrawInterval even without messages, and the loop then sleeps until
  // next_frame.
  if (now >= app.next_frame) {
    request_redraw(app);
    app.next_frame = now + kRedrawInterval;
  }
  // After completion the window stays open for kCloseDelay before the loop ends.
  if (app.state.completed && now - app.state.completed->at >= kCloseDelay) loop.exit();
  loop.set_wait_until(app.next_frame);
}

void request_redraw(const SetupWindowApp& app) {
  if (app.window) app.window->request_redraw();
}

void update_accessibility(SetupWindowApp& app) {
  // Does nothing until create_window has set both the window and the adapter.
  if (!app.window || !app.accessibility_adapter) return;
  app.accessibility_adapter->update_if_active(app.state, compute_layout(app));
}

}  // namespace updater_bootstrap::gui
