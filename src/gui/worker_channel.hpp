#pragma once

// The channel from an installation thread to the window: unbounded,
// multi-producer, sending never blocks.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "src/install/install_result.hpp"
#include "src/progress/progress.hpp"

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

namespace detail {
struct WorkerChannelState;
}

class WorkerReceiver;

// Every copy counts as a sender; the receiver sees the end once all are gone.
class WorkerSender {
 public:
  WorkerSender(const WorkerSender& other);
  WorkerSender(WorkerSender&& other) noexcept;
  WorkerSender& operator=(WorkerSender other) noexcept;
  ~WorkerSender();

  // False, and the message dropped, once the receiver is gone.
  bool send(WorkerMessage message) const;

 private:
  friend std::pair<WorkerSender, WorkerReceiver> make_worker_channel();
  explicit WorkerSender(std::shared_ptr<detail::WorkerChannelState> state);
  void release();

  std::shared_ptr<detail::WorkerChannelState> state_;
};

enum class TryReceiveError { Empty, Disconnected };

class WorkerReceiver {
 public:
  WorkerReceiver(WorkerReceiver&& other) noexcept;
  WorkerReceiver& operator=(WorkerReceiver&& other) noexcept;
  WorkerReceiver(const WorkerReceiver&) = delete;
  WorkerReceiver& operator=(const WorkerReceiver&) = delete;
  ~WorkerReceiver();

  // Never blocks.
  support::Result<WorkerMessage, TryReceiveError> try_receive();
  // Waits for the next message; nullopt once every sender is gone and
  // everything sent has been received.
  std::optional<WorkerMessage> receive();

 private:
  friend std::pair<WorkerSender, WorkerReceiver> make_worker_channel();
  explicit WorkerReceiver(std::shared_ptr<detail::WorkerChannelState> state);

  std::shared_ptr<detail::WorkerChannelState> state_;
};

std::pair<WorkerSender, WorkerReceiver> make_worker_channel();

}  // namespace updater_bootstrap::gui
