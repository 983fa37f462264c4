#pragma once

// One GET through libcurl, driven by its caller: each call runs the transfer
// on the calling thread until the answer's headers are in, or until the next
// piece of the body has arrived. Between calls nothing runs, so an unread
// body holds at most a bounded buffer and the server is held back by TCP.
// Redirects are followed here, one hop at a time, so that each hop can be
// checked before it is made. Dropping the transfer drops its connection.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "support/result.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/error.hpp"
#include "updater_client/src/api/url.hpp"

namespace updater_client::api::detail {

using Deadline = std::chrono::steady_clock::time_point;

// Sets the options that every request of the client shares.
support::Result<void, HttpError> configure_handle(CURL* easy, const Client& client);

// Why a call of the transfer did not get what it waited for.
struct TransferFailure {
  // DeadlinePassed: the caller's deadline; Stalled: the client's limits on
  // connecting and on a slow transfer.
  enum class Reason { Failed, DeadlinePassed, Stalled };
  Reason reason = Reason::Failed;
  HttpError error;  // for Failed
};

// Both kinds of running out of time are the client's Timeout.
ApiError api_error(TransferFailure failure);

template <class T>
using TransferResult = support::Result<T, TransferFailure>;

class Transfer {
 public:
  // Prepares the request; nothing is sent before the first call below. A stop
  // request makes the waiting call fail with a Request error.
  static support::Result<std::unique_ptr<Transfer>, HttpError> start(
      const Client& client, const Url& url, std::optional<Deadline> deadline = std::nullopt,
      std::stop_token stop = {});

  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs until the final answer's status line and headers are in.
  TransferResult<void> wait_for_headers();

  long status() const { return status_; }
  // The body's length when the answer states it exactly: a Content-Length
  // without chunked transfer coding.
  std::optional<std::uint64_t> exact_length() const;
  // The URL of the final answer, credentials masked.
  const std::string& masked_url() const { return masked_url_; }

  // The next piece of the body, valid until the next call; empty at its end.
  TransferResult<std::span<const char>> next_chunk();

  // An error about this transfer's answer, with its URL.
  HttpError error(HttpError::Kind kind, std::string message) const;
  // Status for an answer status from 400 to 599.
  HttpError status_error() const;

 private:
  Transfer(const Client& client, std::optional<Deadline> deadline, std::stop_token stop);

  support::Result<void, HttpError> begin(const Url& url);
  // Runs libcurl until `ready` holds or the transfer ends.
  template <class Ready>
  TransferResult<void> drive(Ready ready);
  support::Result<bool, HttpError> follow_redirect();
  HttpError curl_failure(CURLcode code) const;
  TransferFailure ended_with(CURLcode code) const;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  Client client_;
  std::optional<Deadline> deadline_;
  std::stop_token stop_;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake_on_stop_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  std::optional<Url> url_;  // the current hop
  int redirects_ = 0;
  std::string masked_url_;
  bool sent_ = false;

  // The current answer.
  long status_ = 0;
  bool chunked_ = false;
  std::string location_;
  bool headers_done_ = false;
  bool redirect_pending_ = false;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;

  std::string pending_;      // body bytes not yet handed out
  bool handed_out_ = false;  // pending_ was given to the caller
  bool paused_ = false;
};

}  // namespace updater_client::api::detail
