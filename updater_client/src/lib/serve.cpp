#include "updater_client/src/lib/serve.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "updater_client/src/lib/dispatch.hpp"

namespace updater_client {

namespace {

// The repository URL is the user's input, so a bad one is no broken
// invariant: the process ends with status 1 and no core dump. _Exit, since
// the caller's and the runtime's threads still run and must not see static
// destructors.
[[noreturn]] void exit_invalid_configuration(const std::string& diagnostic) {
  const std::string text = fmt::format("{}: {}\n", kInvalidConfiguration, diagnostic);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

EngineContext make_context(SharedSettings settings, RequestReceiver requests,
                           SharedResponseCallback respond) {
  std::stop_source stop;
  respond = answer_until_stopped(std::move(respond), stop.get_token());
  auto slots = std::make_shared<ManifestSlots>();
  auto base_url = api::parse_repository_url(settings->repository_url);
  if (!base_url) exit_invalid_configuration(base_url.error().debug());
  auto client = api::Client::create({.limits = api::transfer_limits_from_environment()});
  if (!client) exit_invalid_configuration(client.error().debug());
  return EngineContext{
      .settings = std::move(settings),
      .requests = std::move(requests),
      .respond = std::move(respond),
      .manifest_slots = std::move(slots),
      .base_url = std::move(*base_url),
      .client = std::make_shared<const api::Client>(std::move(*client)),
      .stop = std::move(stop),
  };
}

}  // namespace

void serve_requests(support::Runtime& runtime, SharedSettings settings, RequestReceiver requests,
                    SharedResponseCallback respond) {
  EngineContext context =
      make_context(std::move(settings), std::move(requests), std::move(respond));
  while (std::optional<RequestMessage> next = context.requests.receive()) {
    dispatch_request(runtime, context, std::move(next->first), next->second);
  }
  // Operations still running are abandoned: their downloads and manifest
  // requests drop their connections, so the runtime's shutdown need not wait
  // for a server, and none of them answers any more.
  context.stop.request_stop();
}

}  // namespace updater_client
