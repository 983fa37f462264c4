#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tests::update_service {

// The manifest is answered for this path, also below any prefix
// ("/base/dir/distributions/app/manifests/latest"), so base URLs with a path work.
inline constexpr std::string_view kManifestPath = "/distributions/app/manifests/latest";
// Replaced in manifest.json (and in redirect targets) by the service's base URL.
inline constexpr std::string_view kBasePlaceholder = "{base}";

// "/packages/<name>", the path a package file is served at.
std::string package_path(std::string_view name);

struct Options {
  // The release directory: "manifest.json" and "packages/<name>".
  std::filesystem::path root{};
  // 0 picks a free port.
  std::uint16_t port = 0;
};

// What to do to the answers for one path. Faults combine; body offsets count
// from the start of the body as served (the manifest after "{base}" is replaced).
struct Fault {
  // The answer's status instead of 200 (the body is still sent, except for 204
  // and 304); with `redirect_to`, the redirect status. 200 to 599.
  std::optional<int> status{};
  // Answer with a redirect (302 unless `status` says another 3xx) to this URL.
  std::optional<std::string> redirect_to{};
  // Announce the full Content-Length, send this many bytes, close the connection.
  std::optional<std::uint64_t> truncate_after{};
  // Announce this Content-Length instead of the body's, send at most the
  // body, close the connection.
  std::optional<std::uint64_t> announce_length{};
  // Chunked transfer encoding and no Content-Length.
  bool chunked = false;
  // The byte at this offset is sent inverted.
  std::optional<std::uint64_t> flip_byte_at{};
  // A pause after the headers, before the first body byte.
  std::chrono::milliseconds delay{0};
  // The body in pieces of `slow_chunk` bytes with `slow_pause` between them;
  // a 1 MiB body takes about half a second at the defaults.
  bool slow_body = false;
  std::uint64_t slow_chunk = 4096;
  std::chrono::milliseconds slow_pause{2};
  // After `gate_after` body bytes the answer waits until `open_gate(gate)`.
  std::optional<std::string> gate{};
  std::uint64_t gate_after = 0;
  // The fault applies to this many of the next requests for the path and is then
  // removed; 0 keeps it until cleared.
  std::uint32_t times = 0;
};

struct LoggedRequest {
  std::string method;
  // As sent: the path before "?" (still percent-encoded) and the query after it.
  std::string path;
  std::string query;
  // Header names as the client wrote them, ordered by name case-insensitively.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, the name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // The query as decoded form pairs, in the order sent.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// An HTTP update service on 127.0.0.1 that serves a release directory, with
// faults on request. Files are read on every request, so a test may change
// the release between requests.
class LocalUpdateService {
 public:
  static ::support::Result<std::unique_ptr<LocalUpdateService>, std::string> start(Options options);

  LocalUpdateService(const LocalUpdateService&) = delete;
  LocalUpdateService& operator=(const LocalUpdateService&) = delete;
  ~LocalUpdateService();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/".
  const std::string& base_url() const;
  // base_url() without its final "/" plus the path.
  std::string url(std::string_view path) const;

  // Stops listening, releases every waiting answer and joins the threads.
  // Idempotent; the destructor calls it.
  void stop();

  // Faults are keyed by the decoded request path ("/packages/full.pkg").
  void set_fault(const std::string& path, Fault fault);
  void clear_fault(const std::string& path);
  void clear_faults();

  // A gate stays open once opened; gates never named are closed.
  void open_gate(const std::string& name);
  // Waits until `count` answers have reached the gate (waiting there or passed);
  // false when the timeout comes first.
  bool wait_at_gate(const std::string& name, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Package answers (paths under "/packages/") open now: counted from when
  // their body starts (after the headers, before any delay or gate) until just
  // before their last piece goes out or the answer stops early. An empty body
  // is never open; a held answer whose client left counts until it writes again.
  std::size_t open_answers() const;
  // The highest open_answers() since start or the last reset.
  std::size_t max_open_answers() const;
  // Starts the maximum again from the answers open now.
  void reset_max_open_answers();
  // Waits until exactly `count` package answers are open; false on timeout.
  bool wait_for_open_answers(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Every request received, in arrival order, logged before it is answered.
  std::vector<LoggedRequest> requests() const;
  // The logged requests whose undecoded path equals `path`.
  std::vector<LoggedRequest> requests_for(std::string_view path) const;
  void clear_requests();
  // Waits until `count` requests with this path are logged; false on timeout.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Impl;
  explicit LocalUpdateService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tests::update_service
