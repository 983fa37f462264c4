#pragma once

// The engine's request loop.

#include <string_view>

#include "support/runtime.hpp"
#include "updater_client/src/lib/engine_context.hpp"

namespace updater_client {

inline constexpr std::string_view kInvalidConfiguration = "invalid updater configuration.";

// Runs on the calling thread until the channel is closed and empty: takes
// the requests in the order sent and starts each one's operation on the
// runtime without waiting for earlier ones, then releases the loop's context.
// Tasks still running are not waited for: their transfers are stopped and
// their further answers dropped. Before the first request it parses
// the settings' repository URL (absolute, with a host) and builds the HTTP
// client; when either fails the process ends with status 1 after printing
// "invalid updater configuration.: " and the error's diagnostic form on
// standard error.
void serve_requests(support::Runtime& runtime, SharedSettings settings, RequestReceiver requests,
                    SharedResponseCallback respond);

}  // namespace updater_client
