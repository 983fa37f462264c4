#pragma once

#include "support/asio.hpp"
#include "updater_client/src/lib/responder.hpp"

namespace updater_client {

// Answers Ok at once; opens and reads nothing, so it never waits for the
// state database.
asio::awaitable<void> ping(Responder respond);

}  // namespace updater_client
