/*
 * Starts the engine's thread and feeds it requests: start_updater makes the request channel,
 * shares the callback and runs run_updater_thread on a new thread, returning a handle that owns
 * the sending end and the thread. run_updater_thread names its thread, builds the worker runtime,
 * serves requests until every sending end is gone and then shuts the runtime down; the handle's
 * destructor closes its end and joins that thread. Programming errors end the process through
 * broken_invariant: missing settings or callback, a failed thread start, or a send after the loop
 * has ended.
 */
#include "updater_client/src/lib/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "support/broken_invariant.hpp"
#include "support/runtime.hpp"
#include "support/thread_name.hpp"
#include "updater_client/src/lib/serve.hpp"

namespace updater_client {

namespace {

using support::broken_invariant;

}  // namespace

UpdaterHandle::UpdaterHandle(RequestSender requests, std::thread thread)
    : requests_(std::move(requests)), thread_(std::move(thread)) {}

UpdaterHandle::UpdaterHandle(UpdaterHandle&& other) noexcept
    : requests_(std::exchange(other.requests_, std::nullopt)), thread_(std::move(other.thread_)) {}

UpdaterHandle::~UpdaterHandle() {
  // Close must come first: a join before it would not return while this end keeps the channel
  // open.
  close();
  join();
}

void UpdaterHandle::join() {
  if (thread_.joinable()) thread_.join();
}

UpdaterHandle start_updater(SharedSettings settings, ResponseCallback callback) {
  if (!settings) broken_invariant("the updater needs its settings");
  if (!callback) broken_invariant("the updater needs a response callback");
  auto [sender, receiver] = support::make_channel<RequestMessage>();
  auto shared_callback = std::make_shared<const ResponseCallback>(std::move(callback));
  std::thread thread;
  try {
    thread = std::thread(run_updater_thread, std::move(settings), std::move(receiver),
                         std::move(shared_callback));
  } catch (const std::system_error&) {
    broken_invariant("failed to spawn updater thread");
  }
  return UpdaterHandle(std::move(sender), std::move(thread));
}

void send_request(const RequestSender& sender, UpdaterRequest request, request_id id) {
  if (!sender.send(RequestMessage(std::move(request), id))) {
    broken_invariant("updater thread exited unexpectedly.");
  }
}

void send_request(const UpdaterHandle& handle, UpdaterRequest request, request_id id) {
  if (!handle.requests()) broken_invariant("request sent on a closed updater handle");
  send_request(*handle.requests(), std::move(request), id);
}

void run_updater_thread(SharedSettings settings, RequestReceiver requests,
                        SharedResponseCallback callback) {
  support::set_current_thread_name(kUpdaterMainThreadName);
  auto runtime = support::Runtime::create(support::RuntimeOptions{
      .worker_threads = kUpdaterWorkerThreads,
      .thread_name = std::string(kUpdaterWorkerThreadName),
  });
  if (!runtime) {
    const std::string text =
        "failed to create the asynchronous runtime: " + runtime.error().display();
    broken_invariant(text);
  }
  serve_requests(**runtime, std::move(settings), std::move(requests), std::move(callback));
  (*runtime)->shutdown();
}

}  // namespace updater_client
