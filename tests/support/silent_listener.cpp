/*
 * Sets up a loopback TCP socket that listens but never accepts, so a client's connection is left
 * waiting for an answer that never comes. The constructor binds to a port the kernel picks and
 * reads it back for `base_url`. In Full mode it also makes one connection of its own to take up
 * the queue. The destructor closes both descriptors.
 */
#include "tests/support/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tests::support {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "silent listener: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

SilentListener::SilentListener(Queue queue) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port; getsockname below reads it
  // back into `port_`.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  // Linux holds backlog + 1 completed connections.
  if (::listen(fd_, queue == Queue::Full ? 0 : 64) != 0) die("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
  port_ = ntohs(address.sin_port);
  if (queue == Queue::Full) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0) die("socket");
    // A blocking connect returns once the handshake completes, so the backlog-0 queue's single
    // slot is taken before the constructor returns.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      die("connect");
    }
  }
}

SilentListener::~SilentListener() {
  if (filler_ >= 0) ::close(filler_);
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

}  // namespace tests::support
