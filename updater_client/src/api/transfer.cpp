/*
 * Runs one GET at a time on a private libcurl multi handle, advancing it only inside calls from
 * its owner. on_header and on_body fill per-answer state (status, chunked, Location, pending body
 * bytes); drive loops perform, poll and redirect checks until a caller-chosen condition holds.
 * Redirects are followed manually: begin resets the per-answer state and re-adds the easy handle
 * for each hop, while the redirect count and the sent flag span all hops. The Transfer lives on
 * the heap because libcurl holds its address as callback data.
 */
#include "updater_client/src/api/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace updater_client::api::detail {
namespace {

// Counts hops across the whole transfer: ten redirects are followed, and an eleventh is refused.
constexpr int kMaxRedirects = 10;
// Body bytes held before libcurl is asked to pause the transfer.
constexpr std::size_t kMaxPending = 256 * 1024;
// libcurl's poll returns earlier on activity, on its own timers and on a stop.
constexpr int kMaxWaitMs = 1000;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces, tabs, CR and LF: " chunked\r\n" gives "chunked", and a blank header line
// gives an empty view.
std::string_view trim(std::string_view text) {
  const std::string_view space = " \t\r\n";
  std::size_t start = text.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(space);
  return text.substr(start, end - start + 1);
}

// Matches comma-separated items case-insensitively: "gzip, Chunked" contains "chunked", while
// "chunkedx" does not.
bool contains_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// body_started is headers_done_, so a generic failure after the final headers counts as Body, and
// one before them as Request.
HttpError::Kind kind_of(CURLcode code, bool body_started) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpError::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::Redirect;
    default:
      return body_started ? HttpError::Kind::Body : HttpError::Kind::Request;
  }
}

// Sets options in order until one is refused.
class Options {
 public:
  // After the first refused option, later set calls do nothing, and done reports that first code.
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  Options& set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  support::Result<void, HttpError> done() const {
    if (code_ == CURLE_OK) return {};
    return support::fail(
        HttpError{HttpError::Kind::Builder, std::nullopt, std::nullopt,
                  fmt::format("cannot set up the HTTP client: {}", curl_easy_strerror(code_)),
                  static_cast<int>(code_)});
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

ApiError api_error(TransferFailure failure) {
  if (failure.reason == TransferFailure::Reason::Failed) return std::move(failure.error);
  return ApiError::Timeout{};
}

// CURL_BLOB_NOCOPY makes libcurl refer to the certificate bytes rather than copy them, so they
// have to outlive every use of the handle.
support::Result<void, HttpError> configure_handle(CURL* easy, const Client& client) {
  const std::string_view roots = client.root_certificates();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const std::string user_agent(kUserAgent);
  const char* const none = nullptr;
  const TransferLimits& limits = client.limits();
  return Options(easy)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_USERAGENT, user_agent.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      // Redirects are followed by Transfer, one checked hop at a time.
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      // The lengths announced must be the lengths received.
      .set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()))
      .set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes)
      .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()))
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive_idle.count()))
      .set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive_interval.count()))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L)
      // Only the given roots: neither the system's bundle file nor its
      // directory, which libcurl would otherwise add.
      .set(CURLOPT_CAINFO, none)
      .set(CURLOPT_CAPATH, none)
      .set(CURLOPT_PROXY_CAINFO, none)
      .set(CURLOPT_PROXY_CAPATH, none)
      .set(CURLOPT_CAINFO_BLOB, &blob)
      .set(CURLOPT_PROXY_CAINFO_BLOB, &blob)
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .done();
}

support::Result<std::unique_ptr<Transfer>, HttpError> Transfer::start(
    const Client& client, const Url& url, std::optional<Deadline> deadline, std::stop_token stop) {
  // The error buffer and the callback data below point into this heap object, so they stay valid
  // when the unique_ptr is moved on, for example into a PackageBody.
  std::unique_ptr<Transfer> transfer(new Transfer(client, deadline, std::move(stop)));
  transfer->masked_url_ = url.masked();
  transfer->easy_ = curl_easy_init();
  transfer->multi_ = curl_multi_init();
  if (!transfer->easy_ || !transfer->multi_) {
    return support::fail(
        transfer->error(HttpError::Kind::Builder, "cannot create a libcurl handle"));
  }
  auto configured = configure_handle(transfer->easy_, client);
  if (configured) {
    configured = Options(transfer->easy_)
                     .set(CURLOPT_ERRORBUFFER, transfer->error_buffer_)
                     .set(CURLOPT_HEADERFUNCTION, &Transfer::on_header)
                     .set(CURLOPT_HEADERDATA, transfer.get())
                     .set(CURLOPT_WRITEFUNCTION, &Transfer::on_body)
                     .set(CURLOPT_WRITEDATA, transfer.get())
                     .done();
  }
  if (!configured) {
    HttpError error = std::move(configured.error());
    error.url = transfer->masked_url_;
    return support::fail(std::move(error));
  }
  CURLM* multi = transfer->multi_;
  // Waking curl_multi_poll lets a stop be seen at once rather than after up to kMaxWaitMs.
  // std::stop_callback runs immediately when a stop was already requested.
  transfer->wake_on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      transfer->stop_, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  auto begun = transfer->begin(url);
  if (!begun) return support::fail(std::move(begun.error()));
  return transfer;
}

Transfer::Transfer(const Client& client, std::optional<Deadline> deadline, std::stop_token stop)
    : client_(client), deadline_(deadline), stop_(std::move(stop)) {}

Transfer::~Transfer() {
  // The stop callback goes first, so a stop arriving during teardown cannot wake a multi handle
  // that is being cleaned up.
  wake_on_stop_.reset();
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

// Called once per hop. It clears everything describing the previous answer and its error text, but
// leaves redirects_ and sent_ alone.
support::Result<void, HttpError> Transfer::begin(const Url& url) {
  url_ = url;
  masked_url_ = url.masked();
  status_ = 0;
  chunked_ = false;
  location_.clear();
  headers_done_ = false;
  redirect_pending_ = false;
  finished_ = false;
  result_ = CURLE_OK;
  pending_.clear();
  handed_out_ = false;
  paused_ = false;
  error_buffer_[0] = '\0';
  auto set_url = Options(easy_).set(CURLOPT_URL, url.text().c_str()).done();
  if (!set_url) return support::fail(error(HttpError::Kind::Builder, set_url.error().message));
  CURLMcode code = curl_multi_add_handle(multi_, easy_);
  if (code != CURLM_OK) {
    return support::fail(error(HttpError::Kind::Builder, curl_multi_strerror(code)));
  }
  return {};
}

HttpError Transfer::error(HttpError::Kind kind, std::string message) const {
  std::optional<long> status;
  // The status is attached only once the final headers are in; before that status_ may belong to
  // an earlier hop or be 0.
  if (headers_done_) status = status_;
  return HttpError{kind, status, masked_url_, mask_url_credentials(message), std::nullopt};
}

HttpError Transfer::status_error() const {
  // For example, 404 gives "HTTP status client error (404)" and 503 gives "HTTP status server
  // error (503)".
  return error(HttpError::Kind::Status, fmt::format("HTTP status {} error ({})",
                                                    status_ < 500 ? "client" : "server", status_));
}

TransferFailure Transfer::ended_with(CURLcode code) const {
  // Connecting or the transfer stalled past the client's limits.
  if (code == CURLE_OPERATION_TIMEDOUT)
    return TransferFailure{TransferFailure::Reason::Stalled, {}};
  return TransferFailure{TransferFailure::Reason::Failed, curl_failure(code)};
}

HttpError Transfer::curl_failure(CURLcode code) const {
  // libcurl's detailed error text is preferred; its generic text for the code is used when the
  // buffer is empty.
  std::string message = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  HttpError out = error(kind_of(code, headers_done_), std::move(message));
  out.curl_code = static_cast<int>(code);
  return out;
}

// Returns false when the current answer is not a redirect to follow, and true when a new hop has
// been started. The target is the Location resolved against the current hop's URL; a hop from
// https to any other scheme is refused.
support::Result<bool, HttpError> Transfer::follow_redirect() {
  if (!headers_done_ || !redirect_pending_) return false;
  if (redirects_ >= kMaxRedirects) {
    return support::fail(
        error(HttpError::Kind::Redirect, fmt::format("more than {} redirects", kMaxRedirects)));
  }
  auto target = url_->join(location_);
  if (!target) {
    return support::fail(
        error(HttpError::Kind::Redirect, fmt::format("invalid redirect location {}: {}",
                                                     target.error().url, target.error().message)));
  }
  if (url_->scheme() == "https" && target->scheme() != "https") {
    return support::fail(error(HttpError::Kind::Redirect,
                               fmt::format("refused redirect from https to {}", target->masked())));
  }
  ++redirects_;
  // The handle must leave the multi handle before begin sets the new URL and adds it again.
  curl_multi_remove_handle(multi_, easy_);
  auto begun = begin(*target);
  if (!begun) return support::fail(std::move(begun.error()));
  return true;
}

template <class Ready>
TransferResult<void> Transfer::drive(Ready ready) {
  auto failed = [](HttpError e) {
    return support::fail(TransferFailure{TransferFailure::Reason::Failed, std::move(e)});
  };
  auto deadline_passed = [this] {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  };
  // A deadline that has passed before anything was sent sends nothing.
  if (!sent_ && deadline_passed()) {
    return support::fail(TransferFailure{TransferFailure::Reason::DeadlinePassed, {}});
  }
  // Set before the loop, so calls made after the first one still run past an expired deadline
  // until their own check below.
  sent_ = true;
  while (true) {
    // Checked at the top of each turn; the stop callback's wakeup makes the poll below return so
    // this check is reached promptly.
    if (stop_.stop_requested()) return failed(error(HttpError::Kind::Request, "request canceled"));
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_, &running);
    if (code != CURLM_OK) return failed(error(HttpError::Kind::Request, curl_multi_strerror(code)));
    int left = 0;
    // Drains every queued message; only the completion of this easy handle is recorded.
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    // Must run before ready(): a redirect's headers set headers_done_, which would otherwise
    // satisfy wait_for_headers with the redirect itself.
    auto followed = follow_redirect();
    if (!followed) return failed(std::move(followed.error()));
    if (*followed) continue;
    if (ready() || finished_) return {};
    // An answer that is complete wins over a deadline reached at the same time.
    if (deadline_passed()) {
      return support::fail(TransferFailure{TransferFailure::Reason::DeadlinePassed, {}});
    }
    // For example, a deadline 250.3 ms away waits 251 ms, one 3 s away waits 1000 ms, and one just
    // past waits 1 ms before the next check.
    int wait_ms = kMaxWaitMs;
    if (deadline_) {
      auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                                  std::chrono::steady_clock::now())
                         .count();
      wait_ms = static_cast<int>(std::clamp<long long>(left_ms, 1, kMaxWaitMs));
    }
    code = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (code != CURLM_OK) return failed(error(HttpError::Kind::Request, curl_multi_strerror(code)));
  }
}

TransferResult<void> Transfer::wait_for_headers() {
  auto driven = drive([this] { return headers_done_; });
  if (!driven) return driven;
  if (headers_done_) return {};
  // The transfer ended without final headers: a libcurl error is classified by ended_with, a clean
  // end is reported as an answer that never came.
  if (result_ != CURLE_OK) return support::fail(ended_with(result_));
  return support::fail(
      TransferFailure{TransferFailure::Reason::Failed,
                      error(HttpError::Kind::Request, "the connection ended without an answer")});
}

std::optional<std::uint64_t> Transfer::exact_length() const {
  if (!headers_done_ || chunked_) return std::nullopt;
  // libcurl reports -1 when the length is unknown, and that is treated like a failed query.
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

TransferResult<std::span<const char>> Transfer::next_chunk() {
  // The span handed out last time stays valid until this call, which is why the buffer is cleared
  // only now.
  if (handed_out_) {
    pending_.clear();
    handed_out_ = false;
  }
  if (paused_) {
    paused_ = false;
    // May hand the held data to on_body at once.
    CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (code != CURLE_OK) {
      return support::fail(TransferFailure{TransferFailure::Reason::Failed, curl_failure(code)});
    }
  }
  // Once finished_ is set, libcurl is not run again; whatever pending_ still holds is handed out
  // first.
  if (pending_.empty() && !finished_) {
    auto driven = drive([this] { return !pending_.empty(); });
    if (!driven) return support::fail(std::move(driven.error()));
  }
  if (!pending_.empty()) {
    handed_out_ = true;
    return std::span<const char>(pending_.data(), pending_.size());
  }
  // The end of the body is reported only after every buffered byte was handed out, and only when
  // libcurl finished without error.
  if (result_ != CURLE_OK) return support::fail(ended_with(result_));
  return std::span<const char>();
}

// libcurl calls this once per header line of every answer it receives, including interim and
// redirect answers. Returning anything other than length would abort the transfer.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one, or the final one.
    t->headers_done_ = false;
    t->chunked_ = false;
    t->location_.clear();
    return length;
  }
  // Trailers of a chunked body.
  if (t->headers_done_) return length;
  // The blank line ends a header block. 1xx blocks are skipped, so only a final answer sets
  // status_ and headers_done_, and a redirect is pending only when a Location came with it.
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    t->status_ = status;
    t->headers_done_ = true;
    t->redirect_pending_ = is_redirect_status(status) && !t->location_.empty();
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "transfer-encoding") && contains_token(value, "chunked")) t->chunked_ = true;
  // Only the first Location header of an answer is kept.
  if (iequals(name, "location") && t->location_.empty()) t->location_ = std::string(value);
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  // The body of a redirect is not wanted.
  if (t->redirect_pending_) return length;
  // Checked before appending, so pending_ can exceed kMaxPending by one callback's worth: at 200
  // KiB a 64 KiB callback is taken, reaching 264 KiB, and the next callback pauses. When paused,
  // libcurl keeps that data and delivers it again after CURLPAUSE_CONT in next_chunk.
  if (t->pending_.size() >= kMaxPending) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending_.append(data, length);
  return length;
}

}  // namespace updater_client::api::detail
