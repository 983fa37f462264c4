#pragma once

// The channel from an installation thread to the window: unbounded,
// multi-producer, sending never blocks.

#include <utility>
#include <variant>

#include "src/install/install_result.hpp"
#include "src/progress/progress.hpp"
#include "support/channel.hpp"

namespace updater_bootstrap::gui {

namespace worker_message {
struct Progress {
  ProgressSummary summary;
};
// The last message of a thread.
struct Finished {
  InstallResult result;
};
}  // namespace worker_message

using WorkerMessage = std::variant<worker_message::Progress, worker_message::Finished>;

// A send once the window is gone drops the message.
using WorkerSender = support::Sender<WorkerMessage>;
using WorkerReceiver = support::Receiver<WorkerMessage>;

inline std::pair<WorkerSender, WorkerReceiver> make_worker_channel() {
  return support::make_channel<WorkerMessage>();
}

}  // namespace updater_bootstrap::gui
