#pragma once

// The update engine's start, its request channel and its thread. The engine
// lives on "updater-main", which owns a runtime of four worker threads
// ("updater-client-worker", cut to 15 bytes by the kernel) and a blocking
// pool; the caller sends requests and gets every answer through its
// callback, from any engine thread.

#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>

#include "updater_client/src/lib/engine_context.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_client {

inline constexpr std::string_view kUpdaterMainThreadName = "updater-main";
inline constexpr std::string_view kUpdaterWorkerThreadName = "updater-client-worker";
inline constexpr std::size_t kUpdaterWorkerThreads = 4;

// The sending end of the request channel and the "updater-main" thread.
// Closing the last sending end is the only way to stop the engine.
class UpdaterHandle {
 public:
  UpdaterHandle(RequestSender requests, std::thread thread);
  UpdaterHandle(UpdaterHandle&& other) noexcept;
  UpdaterHandle& operator=(UpdaterHandle&&) = delete;
  // Closes and joins: every copy made with sender() must be gone by then.
  ~UpdaterHandle();

  // Another sending end, for other threads; the engine runs until every one
  // of them is gone too. Empty once the handle is closed.
  std::optional<RequestSender> sender() const { return requests_; }
  const std::optional<RequestSender>& requests() const { return requests_; }

  // Drops this handle's sending end.
  void close() { requests_.reset(); }
  // Waits until the loop has ended and the runtime has shut down.
  void join();

 private:
  std::optional<RequestSender> requests_;
  std::thread thread_;
};

// Creates the channel, starts "updater-main" and returns at once. A thread
// that cannot be started ends the process ("failed to spawn updater thread").
UpdaterHandle start_updater(SharedSettings settings, ResponseCallback callback);

// Puts the pair on the channel; never waits. A request sent after the
// engine's loop is gone ends the process ("updater thread exited
// unexpectedly."), as does one sent on a closed handle.
void send_request(const UpdaterHandle& handle, UpdaterRequest request, request_id id);
void send_request(const RequestSender& sender, UpdaterRequest request, request_id id);

// The body of "updater-main": builds the runtime, serves the requests until
// the channel is closed, then shuts the runtime down (tasks still in
// progress are abandoned; blocking work already running is finished).
void run_updater_thread(SharedSettings settings, RequestReceiver requests,
                        SharedResponseCallback callback);

}  // namespace updater_client
