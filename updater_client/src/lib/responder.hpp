#pragma once

// The caller's response callback as the engine's tasks share it, and one
// operation's way of answering through it with its own request id.

#include <memory>
#include <stop_token>
#include <utility>

#include "support/error_chain.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_client {

using SharedResponseCallback = std::shared_ptr<const ResponseCallback>;

// `respond` while no stop is requested through `stop`; afterwards answers
// are dropped. An answer already being delivered when the stop comes still
// arrives.
SharedResponseCallback answer_until_stopped(SharedResponseCallback respond, std::stop_token stop);

// Where an operation's answers go, and those of its tasks: a shared
// response callback (the operation's, or the one an install task is given)
// with the request id they answer.
struct Responder {
  SharedResponseCallback callback;
  request_id id = 0;

  void send(UpdaterResponse response) const { (*callback)(id, std::move(response)); }
};

// How an operation's failure becomes its final Error answer.
enum class ErrorAnswer {
  // Other carrying the whole chain, even one that holds an UpdaterError:
  // query_update_plan, query_current_version, set_manifests, collect_garbage.
  Wrap,
  // The UpdaterError the chain holds, else Other carrying the chain:
  // update_to_latest, repair, install_module.
  Extract,
};

UpdaterResponse error_response(support::ErrorChain error, ErrorAnswer how);

}  // namespace updater_client
