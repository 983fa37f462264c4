#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "updater_client/tests/api_test_pki.hpp"

namespace updater_client::api::test {

// A server on 127.0.0.1 whose every GET is answered by one handler, over
// plain HTTP or over TLS with a test certificate. For answers the local
// update service does not make: a TLS peer, endless bodies.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Aborts the test program when the server cannot start.
  static std::unique_ptr<TestServer> plain(Handler handler);
  static std::unique_ptr<TestServer> tls(const TestPki& pki, Handler handler);

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
  std::string base_url() const;

 private:
  TestServer(std::unique_ptr<httplib::Server> server, bool tls, Handler handler);

  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread listener_;
};

}  // namespace updater_client::api::test
