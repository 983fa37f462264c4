#include "tests/update_service/local_update_service.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/update_service/faulty_body.hpp"
#include "tests/update_service/release_dir.hpp"

namespace tests::update_service {
namespace {

constexpr const char* kHost = "127.0.0.1";
// Gated answers each hold a worker, so there are more than a few.
constexpr std::size_t kWorkerThreads = 16;
// Request bodies larger than this are refused by httplib.
constexpr std::size_t kMaxRequestBody = 65536;

// httplib adds the connection's addresses to the request headers.
bool is_connection_pseudo_header(const std::string& name) {
  // These names are left out of the log, so logged headers hold only what the client sent.
  return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
         name == "REMOTE_PORT";
}

LoggedRequest log_entry(const httplib::Request& request) {
  LoggedRequest entry;
  entry.method = request.method;
  std::string_view target = request.target;
  // A target such as "/packages/a?x=1" gives path "/packages/a" and query "x=1". Without a '?',
  // substr(0, npos) takes the whole target and the query stays empty.
  std::size_t question = target.find('?');
  entry.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) entry.query = std::string(target.substr(question + 1));
  for (const auto& [name, value] : request.headers) {
    if (!is_connection_pseudo_header(name)) entry.headers.emplace_back(name, value);
  }
  return entry;
}

[[noreturn]] void invalid_fault(const std::string& path, std::string_view why) {
  std::fprintf(stderr, "invalid fault for %s: %.*s\n", path.c_str(), static_cast<int>(why.size()),
               why.data());
  std::abort();
}

}  // namespace

std::string package_path(std::string_view name) { return fmt::format("/packages/{}", name); }

// Impl is both the waits object and the body watch given to set_faulty_body, so every pause, gate
// and open/close count goes through its one mutex and condition variable.
struct LocalUpdateService::Impl final : ResponseWaits, BodyWatch {
  struct GateState {
    bool open = false;
    std::size_t arrivals = 0;
  };

  std::filesystem::path root;
  std::uint16_t port = 0;
  std::string base_url;
  httplib::Server server;
  std::thread listener;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, Fault> faults;
  std::map<std::string, GateState> gates;
  std::vector<LoggedRequest> log;
  std::size_t open_answers = 0;
  std::size_t max_open_answers = 0;

  bool pause(std::chrono::milliseconds delay) override {
    std::unique_lock lock(mutex);
    // wait_for returns true when `stopping` became true. Negated, pause returns true after the
    // full delay and false as soon as stop comes first.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  bool pass_gate(const std::string& name) override {
    std::unique_lock lock(mutex);
    // operator[] creates a closed gate on the first arrival. A gate opened before anyone arrives
    // was created by open_gate and stays open, so arrivals pass it at once.
    GateState& gate = gates[name];
    ++gate.arrivals;
    // The notify comes before blocking, so wait_at_gate sees the new arrival count while this
    // worker waits.
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || gate.open; });
    return !stopping;
  }

  void body_opened() override {
    std::lock_guard lock(mutex);
    ++open_answers;
    // The peak is kept across closes until reset_max_open_answers.
    max_open_answers = std::max(max_open_answers, open_answers);
    changed.notify_all();
  }

  void body_closed() override {
    std::lock_guard lock(mutex);
    --open_answers;
    changed.notify_all();
  }

  std::optional<Fault> take_fault(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    Fault fault = it->second;
    // A fault whose `times` is not positive stays for every request. With times 2, two requests
    // get the fault; then the entry is removed and the path is answered normally.
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return fault;
  }

  void record(const httplib::Request& request) {
    // The log entry is built before the lock is taken, so copying headers does not hold up other
    // threads.
    LoggedRequest entry = log_entry(request);
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    changed.notify_all();
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    std::optional<Fault> fault = take_fault(request.path);
    // -1 leaves the choice to httplib: 200, or 206 for a range request.
    const int status = fault && fault->status ? *fault->status : -1;
    if (fault && fault->redirect_to) {
      // A 3xx status given with the fault is used; any other status, e.g. 200, becomes 302. The
      // placeholder in the target becomes base_url, so a redirect can point back at this service.
      int code = status >= 300 && status < 400 ? status : 302;
      response.set_redirect(replace_all(*fault->redirect_to, kBasePlaceholder, base_url), code);
      return;
    }

    std::optional<ReleaseEntry> entry = resolve_release_path(request.path);
    std::optional<std::string> body = entry ? read_release_file(root, entry->file) : std::nullopt;
    if (!body) {
      // With no forced status a missing file gets 404; a forced status such as 500 is sent with
      // the same "not found" body.
      response.status = status == -1 ? 404 : status;
      response.set_content("not found\n", "text/plain");
      return;
    }
    response.status = status;
    // 204 and 304 answers carry no body, so no body is installed.
    if (status == 204 || status == 304) return;

    if (entry->substitute_base) *body = replace_all(*body, kBasePlaceholder, base_url);
    BodyFaults body_faults;
    if (fault) {
      // An index past the end is ignored. Otherwise every bit of that one byte is inverted.
      if (fault->flip_byte_at && *fault->flip_byte_at < body->size()) {
        (*body)[*fault->flip_byte_at] = static_cast<char>(~(*body)[*fault->flip_byte_at]);
      }
      // Slow piecing is copied only when `slow_body` is set; otherwise the defaults send no slow
      // pieces.
      body_faults =
          BodyFaults{fault->truncate_after, fault->announce_length, fault->chunked, fault->delay,
                     fault->gate,           fault->gate_after};
      if (fault->slow_body) {
        body_faults.slow_chunk = fault->slow_chunk;
        body_faults.slow_pause = fault->slow_pause;
      }
    }
    // Only package downloads count toward open_answers; other files are served without a watch.
    BodyWatch* watch = request.path.starts_with("/packages/") ? this : nullptr;
    set_faulty_body(response, std::move(*body), entry->content_type, body_faults, *this, watch);
  }
};

LocalUpdateService::LocalUpdateService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalUpdateService::~LocalUpdateService() { stop(); }

::support::Result<std::unique_ptr<LocalUpdateService>, std::string> LocalUpdateService::start(
    Options options) {
  std::error_code error;
  if (!std::filesystem::is_directory(options.root, error)) {
    return ::support::fail(
        fmt::format("release directory {} is not a directory", options.root.string()));
  }
  auto impl = std::make_unique<Impl>();
  impl->root = options.root;
  Impl* self = impl.get();
  httplib::Server& server = impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // One request per connection: no idle connection outlives an answer, so
  // stopping never waits for a keep-alive timeout.
  server.set_keep_alive_max_count(1);
  // Small pieces of a slow body go out as written, not held for an ACK.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  server.set_payload_max_length(kMaxRequestBody);
  // httplib's default adds SO_REUSEPORT, which would let a second service share
  // the port instead of failing to bind.
  server.set_socket_options([](int socket) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response&) {
    self->record(request);
    // Unhandled lets routing go on to the GET handler after logging; requests with other methods
    // are logged but reach no handler.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(".*", [self](const httplib::Request& request, httplib::Response& response) {
    self->answer(request, response);
  });

  // Port 0 asks httplib for any free port. A fixed port that fails to bind becomes -1.
  int port = options.port == 0 ? server.bind_to_any_port(kHost)
                               : (server.bind_to_port(kHost, options.port) ? options.port : -1);
  if (port <= 0) {
    return ::support::fail(fmt::format("cannot listen on {}:{}", kHost, options.port));
  }
  impl->port = static_cast<std::uint16_t>(port);
  impl->base_url = fmt::format("http://{}:{}/", kHost, port);

  // The flag lets start tell a listen_after_bind that has already returned apart from an accept
  // loop that has not started yet.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  impl->listener = std::thread([&server, finished] {
    // httplib sends without MSG_NOSIGNAL. The workers start from this thread and
    // inherit its mask, so a client that hangs up gives EPIPE, not a process-wide
    // SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    server.listen_after_bind();
    finished->store(true);
  });
  // stop() before the accept loop runs would be lost.
  while (!server.is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread finished without the server running, so listen_after_bind returned at once; the
  // thread is joined and start fails.
  if (finished->load()) {
    impl->listener.join();
    return ::support::fail(fmt::format("cannot listen on {}:{}", kHost, port));
  }
  return std::unique_ptr<LocalUpdateService>(new LocalUpdateService(std::move(impl)));
}

std::uint16_t LocalUpdateService::port() const { return impl_->port; }

const std::string& LocalUpdateService::base_url() const { return impl_->base_url; }

std::string LocalUpdateService::url(std::string_view path) const {
  std::string_view base = impl_->base_url;
  base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

void LocalUpdateService::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Setting `stopping` under the lock and then notifying makes every pending pause and gate
    // return false. Workers holding gated answers are released that way, so server.stop and the
    // join below can finish.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

void LocalUpdateService::set_fault(const std::string& path, Fault fault) {
  // Invalid faults abort here, before any request can take them.
  if (fault.status && (*fault.status < 200 || *fault.status > 599)) {
    invalid_fault(path, "status outside 200 to 599");
  }
  if (fault.announce_length && fault.chunked) {
    invalid_fault(path, "an announced length with chunked transfer encoding");
  }
  if (fault.slow_body && (fault.slow_chunk == 0 || fault.slow_pause.count() < 0)) {
    invalid_fault(path, "slow body without bytes per piece or with a negative pause");
  }
  std::lock_guard lock(impl_->mutex);
  // This replaces any earlier fault for the path, along with its remaining count.
  impl_->faults[path] = std::move(fault);
}

void LocalUpdateService::clear_fault(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.erase(path);
}

void LocalUpdateService::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void LocalUpdateService::open_gate(const std::string& name) {
  {
    std::lock_guard lock(impl_->mutex);
    // No call closes a gate again. Every later arrival passes without waiting.
    impl_->gates[name].open = true;
  }
  impl_->changed.notify_all();
}

bool LocalUpdateService::wait_at_gate(const std::string& name, std::size_t count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Arrivals are cumulative: count 2 is met by two requests that reached the gate, whether or not
  // they are still waiting there.
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->gates[name].arrivals >= count; });
}

std::size_t LocalUpdateService::open_answers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_answers;
}

std::size_t LocalUpdateService::max_open_answers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_open_answers;
}

void LocalUpdateService::reset_max_open_answers() {
  std::lock_guard lock(impl_->mutex);
  // The peak is reset to the current count, not zero, so answers still open count toward the new
  // peak.
  impl_->max_open_answers = impl_->open_answers;
}

bool LocalUpdateService::wait_for_open_answers(std::size_t count,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The test is for equality, not "at least": a count of 0 waits until every package body has
  // closed.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open_answers == count; });
}

std::vector<LoggedRequest> LocalUpdateService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // The log is returned as a copy, so later requests do not change what the caller holds.
  return impl_->log;
}

std::vector<LoggedRequest> LocalUpdateService::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> matching;
  for (const LoggedRequest& entry : impl_->log) {
    if (entry.path == path) matching.push_back(entry);
  }
  return matching;
}

void LocalUpdateService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool LocalUpdateService::wait_for_requests(std::string_view path, std::size_t count,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    // Only exact path matches count. clear_requests resets the count, so later waits see only
    // later requests.
    for (const LoggedRequest& entry : impl_->log) seen += entry.path == path ? 1 : 0;
    return seen >= count;
  });
}

}  // namespace tests::update_service
