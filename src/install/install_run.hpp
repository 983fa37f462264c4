#pragma once

// One whole installation: the update engine started on its own thread and
// driven through four requests (update plan, update to the latest version,
// garbage collection, current version), its task progress folded into
// summaries for a progress sink, and the installed host version as the
// result.

#include <functional>
#include <optional>
#include <string>

#include "src/install/install_result.hpp"
#include "src/install/response_channel.hpp"
#include "src/main/settings.hpp"
#include "src/progress/progress_tracker.hpp"
#include "src/progress_sink.hpp"
#include "support/asio.hpp"
#include "support/result.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_bootstrap {

// The fixed ids of a run's requests; every run starts again at 1.
inline constexpr updater_client::request_id kQueryUpdatePlanId = 1;
inline constexpr updater_client::request_id kUpdateToLatestId = 2;
inline constexpr updater_client::request_id kCollectGarbageId = 3;
inline constexpr updater_client::request_id kQueryCurrentVersionId = 4;

// The options every request of a run carries: no manifest deadline, nothing
// forced, an optional update skipped when everything is installed, install
// progress streamed at once.
updater_client::UpdateOptions install_options();

// Runs one installation on a single-threaded executor of its own, blocking
// the calling thread. The sink is called on this thread only: first with
// checking_summary, then once per progress answer of the update, and last,
// on success only, with starting_summary. While the run is in progress,
// Ctrl-C ends the process with "Installation canceled" and status 130. The
// root directory is created when missing. A finished run leaves no thread,
// channel or executor behind. A broken invariant (an answer the engine
// cannot give) ends the process.
InstallResult run_install(SharedSettings settings, ProgressSink& sink);

// The body of a run, on the run's executor. The sink is borrowed for the
// whole run, which run_install keeps alive by blocking.
asio::awaitable<InstallResult> install_flow(SharedSettings settings, ProgressSink& sink);

// Where a run's next request goes: the engine, in a run.
using RequestSend =
    std::function<void(updater_client::UpdaterRequest request, updater_client::request_id id)>;

// What a run keeps while its requests are answered.
struct InstallRunState {
  RequestSend send;
  ProgressSink& sink;
  ProgressTracker tracker;
  updater_client::UpdateOptions options;
};

// Acts on one answer by its request id: the next request, a progress report
// or the run's result (returned when the answer ends the run). Analytics
// answers are dropped. An id other than 1 to 4, or an answer that its
// request cannot have, is a broken invariant: the process ends with a
// message.
std::optional<InstallResult> handle_answer(InstallRunState& run,
                                           updater_client::UpdaterResponse response,
                                           updater_client::request_id id);

// Receives answers and acts on each until one ends the run. A channel that
// ends first (the engine gone without a final answer) is a broken invariant.
asio::awaitable<InstallResult> answer_requests(ResponseReceiver& responses, InstallRunState& run);

// The run's response callback: pushes the pair onto the response channel and
// returns at once; drops it silently once the run has closed the channel.
// Safe from any thread, from several at once.
void forward_response(const ResponseSender& sender, updater_client::request_id id,
                      updater_client::UpdaterResponse response);

}  // namespace updater_bootstrap
