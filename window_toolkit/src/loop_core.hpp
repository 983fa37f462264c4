#pragma once

// The event loop's core, shared by both back ends (see backend.hpp). Creating
// a loop through here skips the one-loop-per-process rule of
// EventLoop::create, so tests can drive the core with a stand-in back end.

#include <functional>
#include <memory>
#include <string>

#include "support/result.hpp"
#include "window_toolkit/src/backend.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace window_toolkit {

using BackendFactory =
    std::function<support::Result<std::unique_ptr<Backend>, std::string>(LoopSink& sink)>;

support::Result<std::unique_ptr<EventLoop>, std::string> create_event_loop(BackendFactory factory);

}  // namespace window_toolkit
