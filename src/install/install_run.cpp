/*
 * Drives one installation as a coroutine on a private single-threaded asio executor. run_install
 * spawns install_flow, which sets the Ctrl-C handler and then runs request_flow. request_flow
 * starts the update engine with a callback that forwards each answer onto a response channel,
 * sends the first request, and loops in answer_requests. There, handle_answer maps each (answer,
 * id) pair either to the next request in the chain of ids 1 to 4 or to the final result.
 * InstallRunState carries the request function, sink, tracker and options along that chain, and
 * after the result everything is torn down in a fixed order.
 */
#include "src/install/install_run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "src/install/ctrl_c.hpp"
#include "src/progress/progress_tracker.hpp"
#include "support/broken_invariant.hpp"
#include "updater_client/src/lib/updater.hpp"

namespace updater_bootstrap {

using updater_client::request_id;
using updater_client::UpdateOptions;
using updater_client::UpdaterHandle;
using updater_client::UpdaterRequest;
using updater_client::UpdaterResponse;

namespace {

using support::broken_invariant;

// Ends the process with the answer rendered for diagnosis; it is reached when an answer does not
// fit its request.
[[noreturn]] void invalid_response(const UpdaterResponse& response) {
  broken_invariant(
      fmt::format("invalid response: {}", updater_client::debug_node(response).render()));
}

// The callback owns its copy of the sender, so the channel counts it as a sender for as long as
// the callback lives.
updater_client::ResponseCallback make_forwarder(ResponseSender sender) {
  return [sender = std::move(sender)](request_id id, UpdaterResponse response) {
    forward_response(sender, id, std::move(response));
  };
}

RequestSend make_request_send(const UpdaterHandle& engine) {
  // Captures the engine by reference, so this function must not be called after engine is gone;
  // request_flow resets the run before closing the engine.
  return [&engine](UpdaterRequest request, request_id id) {
    updater_client::send_request(engine, std::move(request), id);
  };
}

// The failure text of an Error answer: its diagnostic form.
InstallResult failure(const UpdaterResponse::Error& error) {
  return support::fail(error.error.debug());
}

}  // namespace

std::optional<InstallResult> handle_answer(InstallRunState& run, UpdaterResponse response,
                                           request_id id) {
  // Checked before the id, so an Analytics answer is ignored whatever id it carries, even one
  // outside 1 to 4.
  if (response.is<UpdaterResponse::Analytics>()) return std::nullopt;
  switch (id) {
    case kQueryUpdatePlanId:
      if (response.is<UpdaterResponse::UpdatePlan>()) {
        // The chain runs as follows: a plan under id 1 sends UpdateToLatest as id 2, ManifestInfo
        // under id 2 sends CollectGarbage as id 3, Ok or Error under id 3 sends
        // QueryCurrentVersion as id 4, and the version under id 4 is the result.
        run.send(UpdaterRequest{UpdaterRequest::UpdateToLatest{run.options}}, kUpdateToLatestId);
        return std::nullopt;
      }
      if (const auto* error = response.get_if<UpdaterResponse::Error>()) return failure(*error);
      break;
    case kUpdateToLatestId:
      if (const auto* progress = response.get_if<UpdaterResponse::TaskProgress>()) {
        update_tracked_task(run.tracker, progress->task, progress->state, progress->percent);
        run.sink.report(summarize_progress(run.tracker));
        return std::nullopt;
      }
      if (response.is<UpdaterResponse::ManifestInfo>()) {
        // ManifestInfo ends the update phase, so every tracked task is marked complete before the
        // last progress summary of the update is reported.
        complete_all_tasks(run.tracker);
        run.sink.report(summarize_progress(run.tracker));
        run.send(UpdaterRequest{UpdaterRequest::CollectGarbage{}}, kCollectGarbageId);
        return std::nullopt;
      }
      if (const auto* error = response.get_if<UpdaterResponse::Error>()) return failure(*error);
      break;
    case kCollectGarbageId:
      // A failed collection is not the installation's failure.
      if (response.is<UpdaterResponse::Ok>() || response.is<UpdaterResponse::Error>()) {
        run.send(UpdaterRequest{UpdaterRequest::QueryCurrentVersion{}}, kQueryCurrentVersionId);
        return std::nullopt;
      }
      break;
    case kQueryCurrentVersionId:
      if (const auto* info = response.get_if<UpdaterResponse::VersionInfo>()) {
        return InstallResult(info->versions.current_host);
      }
      if (const auto* error = response.get_if<UpdaterResponse::Error>()) return failure(*error);
      break;
    default:
      broken_invariant(fmt::format("response with id {} that does not match a request!", id));
  }
  // Every break lands here, meaning the id was known but the answer is not one that its request
  // can give.
  invalid_response(response);
}

asio::awaitable<InstallResult> answer_requests(ResponseReceiver& responses, InstallRunState& run) {
  for (;;) {
    std::optional<ResponseMessage> next = co_await responses.receive();
    // An empty receive means every sender is gone before any answer ended the run.
    if (!next) broken_invariant("updater response channel closed before installation completed");
    std::optional<InstallResult> outcome = handle_answer(run, std::move(next->first), next->second);
    if (outcome) co_return std::move(*outcome);
  }
}

namespace {

// A fresh install names a root that does not exist yet; the engine expects
// it. When it cannot be made, the engine's first step reports why.
void create_root_directory(const std::string& root_path) {
  std::error_code ignored;
  std::filesystem::create_directories(root_path, ignored);
}

asio::awaitable<InstallResult> request_flow(SharedSettings settings, ProgressSink& sink) {
  create_root_directory(settings->root_path);
  auto channel = make_response_channel();
  ResponseReceiver responses = std::move(channel.second);
  UpdaterHandle engine =
      updater_client::start_updater(std::move(settings), make_forwarder(std::move(channel.first)));
  // Kept on the heap so it can be destroyed explicitly before the engine closes, which ends send's
  // reference to engine.
  auto run = std::make_unique<InstallRunState>(
      InstallRunState{make_request_send(engine), sink, ProgressTracker{}, install_options()});
  // This first request starts the chain; every later request is sent from handle_answer.
  run->send(UpdaterRequest{UpdaterRequest::QueryUpdatePlan{run->options}}, kQueryUpdatePlanId);

  InstallResult result = co_await answer_requests(responses, *run);

  // The end of a run, for success and failure alike: the tracker and the
  // options go, then the request channel (which ends the engine's loop),
  // then the engine's thread is joined; answers that arrived meanwhile are
  // discarded with the response channel.
  run.reset();
  engine.close();
  engine.join();
  responses.close();
  co_return std::move(result);
}

}  // namespace

UpdateOptions install_options() {
  return UpdateOptions{
      .manifest_timeout_ms = std::nullopt,
      .force_modules = {},
      .force_host = false,
      .force_all_modules = false,
      .skip_optional_update = true,
      .stream_install_progress = true,
  };
}

void forward_response(const ResponseSender& sender, request_id id, UpdaterResponse response) {
  // Refused only once the run has closed the channel: the answer is dropped.
  sender.send(ResponseMessage(std::move(response), id));
}

asio::awaitable<InstallResult> install_flow(SharedSettings settings, ProgressSink& sink) {
  // The handler ends the process by itself when Ctrl-C comes; there is
  // nothing for this executor to wait on.
  auto ctrl_c = CtrlCListener::install();
  // If the handler cannot be set, no engine is started and the run fails with the system's text.
  if (!ctrl_c) co_return support::fail("Could not listen for Ctrl+C: " + ctrl_c.error());
  // ctrl_c stays alive across this co_await, so the previous SIGINT disposition comes back only
  // when the run ends.
  co_return co_await request_flow(std::move(settings), sink);
}

InstallResult run_install(SharedSettings settings, ProgressSink& sink) {
  sink.report(checking_summary());
  std::optional<asio::io_context> executor;
  try {
    // Constructing the io_context with a concurrency hint of 1 can throw system_error; that
    // failure becomes the run's error text.
    executor.emplace(1);
  } catch (const std::system_error& error) {
    return support::fail(std::string(error.what()));
  }

  std::optional<InstallResult> result;
  asio::co_spawn(*executor, install_flow(std::move(settings), sink),
                 [&result](std::exception_ptr error, InstallResult value) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       broken_invariant(fmt::format(
                           "the installation run ended with an exception: {}", e.what()));
                     } catch (...) {
                       broken_invariant("the installation run ended with an exception");
                     }
                   }
                   result.emplace(std::move(value));
                 });
  executor->run();
  // The executor is destroyed before returning, so nothing of the run outlives this call.
  executor.reset();
  // run() returns once no work is left, so an unset result means the coroutine never reached its
  // completion.
  if (!result) broken_invariant("the installation run ended without a result");

  // starting_summary is reported only on success; a failure returns with no further report to the
  // sink.
  if (*result) sink.report(starting_summary());
  return std::move(*result);
}

}  // namespace updater_bootstrap
