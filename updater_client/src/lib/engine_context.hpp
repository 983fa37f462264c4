#pragma once

// The request channel between a caller and the engine, and the state of the
// engine's request loop.

#include <memory>
#include <stop_token>
#include <utility>

#include "support/channel.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_client {

using RequestMessage = std::pair<UpdaterRequest, request_id>;
using RequestSender = support::Sender<RequestMessage>;
using RequestReceiver = support::Receiver<RequestMessage>;

using SharedClient = std::shared_ptr<const api::Client>;

// Created when the loop starts, released when it ends. Every operation task
// gets its own copies of the shared parts it needs.
struct EngineContext {
  SharedSettings settings;
  RequestReceiver requests;
  // Answers only until `stop` is requested.
  SharedResponseCallback respond;
  std::shared_ptr<ManifestSlots> manifest_slots;
  api::Url base_url;
  SharedClient client;
  // Requested when the loop ends: transfers in flight give up and nothing
  // more is answered.
  std::stop_source stop;
};

}  // namespace updater_client
