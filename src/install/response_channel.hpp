#pragma once

// The channel that carries the engine's answers to the installation run: the
// engine sends from any of its threads, the run receives on its own
// executor. Unbounded, first in first out; sending never waits.

#include <memory>
#include <optional>
#include <utility>

#include "support/asio.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_bootstrap {

// One answer exactly as the engine passed it to the callback.
using ResponseMessage = std::pair<updater_client::UpdaterResponse, updater_client::request_id>;

namespace detail {
struct ResponseChannelState;
}

class ResponseReceiver;

// Every copy counts as a sender; the receiver sees the end once all are gone.
// Safe to use from several threads at once.
class ResponseSender {
 public:
  ResponseSender(const ResponseSender& other);
  ResponseSender(ResponseSender&& other) noexcept;
  ResponseSender& operator=(ResponseSender other) noexcept;
  ~ResponseSender();

  // Appends the message; false, and the message dropped, once the receiver
  // is closed or gone.
  bool send(ResponseMessage message) const;

 private:
  friend std::pair<ResponseSender, ResponseReceiver> make_response_channel();
  explicit ResponseSender(std::shared_ptr<detail::ResponseChannelState> state);
  void release();

  std::shared_ptr<detail::ResponseChannelState> state_;
};

class ResponseReceiver {
 public:
  ResponseReceiver(ResponseReceiver&& other) noexcept;
  ResponseReceiver& operator=(ResponseReceiver&& other) noexcept;
  ResponseReceiver(const ResponseReceiver&) = delete;
  ResponseReceiver& operator=(const ResponseReceiver&) = delete;
  // Closes.
  ~ResponseReceiver();

  // The next message in send order; empty once every sender is gone and
  // everything sent has been received, or once closed. Waits without holding
  // the executor's thread. One receive at a time.
  asio::awaitable<std::optional<ResponseMessage>> receive();

  // Refuses further sends and discards what is buffered; a waiting receive
  // sees the end.
  void close();

 private:
  friend std::pair<ResponseSender, ResponseReceiver> make_response_channel();
  explicit ResponseReceiver(std::shared_ptr<detail::ResponseChannelState> state);

  std::shared_ptr<detail::ResponseChannelState> state_;
};

std::pair<ResponseSender, ResponseReceiver> make_response_channel();

}  // namespace updater_bootstrap
