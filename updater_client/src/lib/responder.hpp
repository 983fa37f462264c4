#pragma once

// How the engine answers through a Responder: answers cut off by a stop, and
// an operation's failure turned into its final Error answer.

#include <stop_token>

#include "support/error_chain.hpp"
#include "updater_client/src/responder.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_client {

// `respond` while no stop is requested through `stop`; afterwards answers
// are dropped. An answer already being delivered when the stop comes still
// arrives.
SharedResponseCallback answer_until_stopped(SharedResponseCallback respond, std::stop_token stop);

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
