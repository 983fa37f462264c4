#include "updater_client/tests/api_test_server.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace updater_client::api::test {

std::unique_ptr<TestServer> TestServer::plain(Handler handler) {
  return std::unique_ptr<TestServer>(
      new TestServer(std::make_unique<httplib::Server>(), false, std::move(handler)));
}

std::unique_ptr<TestServer> TestServer::tls(const TestPki& pki, Handler handler) {
  auto server = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
  if (!server->is_valid()) {
    std::fputs("test server: TLS context not valid\n", stderr);
    std::abort();
  }
  return std::unique_ptr<TestServer>(new TestServer(std::move(server), true, std::move(handler)));
}

TestServer::TestServer(std::unique_ptr<httplib::Server> server, bool tls, Handler handler)
    : server_(std::move(server)), tls_(tls) {
  // With a count of 1, each connection serves a single request before it closes.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", std::move(handler));
  // Any free port is taken, so the tests need no fixed port; a result of zero or less means the
  // bind failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fputs("test server: cannot bind\n", stderr);
    std::abort();
  }
  listener_ = std::thread([this] {
    // Workers inherit the mask: a client that hangs up gives EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    server_->listen_after_bind();
  });
  // Polls every 1 ms, up to 10000 times (about ten seconds), so base_url works as soon as
  // construction returns.
  for (int i = 0; !server_->is_running(); ++i) {
    if (i == 10000) {
      std::fputs("test server: does not listen\n", stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() {
  // stop makes listen_after_bind return; without it the join would block forever.
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string TestServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

}  // namespace updater_client::api::test
