/*
 * Turns each engine request into its operation coroutine and launches it. dispatch_request first
 * asks database_label for the request's label, then visits the request variant with a Dispatch
 * value, which picks the matching operator() overload. Each overload builds its operation's
 * arguments from the shared EngineContext and from fields moved out of the request. It then hands
 * the coroutine to start, which spawns it on a fresh strand of the runtime with abort_on_exception
 * as its completion handler. Nothing is awaited here, so dispatch returns before the operation has
 * run.
 */
#include "updater_client/src/lib/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "support/broken_invariant.hpp"
#include "updater_client/src/install/install_module.hpp"
#include "updater_client/src/lib/garbage_collection.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/lib/ping.hpp"
#include "updater_client/src/lib/set_manifests.hpp"
#include "updater_client/src/query/current_version.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/src/repair/repair.hpp"

namespace updater_client {

// An absent value yields a value-initialized UpdateOptions; a present one is moved out rather than
// copied.
UpdateOptions options_or_defaults(std::optional<UpdateOptions> options) {
  return options ? std::move(*options) : UpdateOptions{};
}

namespace {

// Completion handler for co_spawn. A null pointer means the coroutine finished normally; any
// exception, standard or not, becomes a broken invariant, with the what() text when there is one.
void abort_on_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    support::broken_invariant(std::string("an engine operation ended with an exception: ") +
                              e.what());
  } catch (...) {
    support::broken_invariant("an engine operation ended with an exception");
  }
}

// Starts the operation of a request on a strand of its own.
struct Dispatch {
  support::Runtime& runtime;
  const EngineContext& context;
  request_id id;
  // The label the operation opens the database under; empty for ping.
  std::string label;

  // Built fresh for each call, carrying this request's id so the operation's answers go to the
  // request that started it.
  Responder responder() const { return Responder{context.respond, id}; }

  // Used only by the update-run operations (plan query, update, install, repair); it also takes a
  // stop token from the context's stop source.
  UpdateRunContext run_context() const {
    return UpdateRunContext{context.settings,
                            context.client,
                            context.base_url,
                            context.manifest_slots,
                            responder(),
                            context.stop.get_token(),
                            label};
  }

  // A new strand per request, so separate operations do not serialize against each other.
  void start(asio::awaitable<void> task) const {
    asio::co_spawn(runtime.make_strand(), std::move(task), abort_on_exception);
  }

  void operator()(UpdaterRequest::QueryUpdatePlan& v) const {
    start(query_update_plan(runtime.blocking_pool(), run_context(),
                            options_or_defaults(std::move(v.options))));
  }

  void operator()(UpdaterRequest::QueryCurrentVersion&) const {
    start(query_current_version(runtime.blocking_pool(), context.settings, context.manifest_slots,
                                responder(), label));
  }

  void operator()(UpdaterRequest::UpdateToLatest& v) const {
    start(update_to_latest(runtime.blocking_pool(), run_context(),
                           options_or_defaults(std::move(v.options))));
  }

  void operator()(UpdaterRequest::InstallModule& v) const {
    start(install_module(runtime.blocking_pool(), run_context(),
                         options_or_defaults(std::move(v.options)), std::move(v.name)));
  }

  void operator()(UpdaterRequest::Repair& v) const {
    start(
        repair(runtime.blocking_pool(), run_context(), options_or_defaults(std::move(v.options))));
  }

  void operator()(UpdaterRequest::CollectGarbage&) const {
    start(collect_garbage(runtime.blocking_pool(), context.settings, context.manifest_slots,
                          responder(), label));
  }

  void operator()(UpdaterRequest::SetManifests& v) const {
    start(set_manifests(context.settings, context.manifest_slots, responder(),
                        std::move(v.manifest), v.kind, label));
  }

  // Ping gets neither pool nor database label, only a way to answer.
  void operator()(UpdaterRequest::Ping&) const { start(ping(responder())); }
};

}  // namespace

// The request is taken by value so the overloads can move its fields out during the single visit.
void dispatch_request(support::Runtime& runtime, const EngineContext& context,
                      UpdaterRequest request, request_id id) {
  // Ping has no label, so the absent value becomes an empty string.
  std::string label = database_label(request).value_or(std::string());
  request.visit(Dispatch{runtime, context, id, std::move(label)});
}

}  // namespace updater_client
