#pragma once

// Where an operation's answers go, and those of its tasks.

#include <memory>
#include <utility>

#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_client {

using SharedResponseCallback = std::shared_ptr<const ResponseCallback>;

// A shared response callback (the operation's, or the one an install task is
// given) with the request id its answers carry.
struct Responder {
  SharedResponseCallback callback;
  request_id id = 0;

  void send(UpdaterResponse response) const { (*callback)(id, std::move(response)); }
};

}  // namespace updater_client
