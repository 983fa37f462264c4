#pragma once

// The dispatch table: which operation serves each request, with what.

#include <optional>

#include "support/runtime.hpp"
#include "updater_client/src/lib/engine_context.hpp"
#include "updater_client/src/requests.hpp"

namespace updater_client {

// A request that carries no options runs with these: no manifest deadline,
// no forced module, every flag false.
UpdateOptions options_or_defaults(std::optional<UpdateOptions> options);

// Starts the request's operation as an independent task on a strand of its
// own and returns at once; the task answers through the context's callback
// with `id`. An exception escaping an operation is a broken invariant.
void dispatch_request(support::Runtime& runtime, const EngineContext& context,
                      UpdaterRequest request, request_id id);

}  // namespace updater_client
