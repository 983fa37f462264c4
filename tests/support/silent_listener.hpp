#pragma once

// A TCP socket on 127.0.0.1 that listens and never accepts: a client's
// connection completes in the kernel's queue, and nothing is ever sent on
// it. With a full queue a further connection never completes at all.

#include <string>

namespace tests::support {

class SilentListener {
 public:
  enum class Queue {
    Open,  // connections complete and then hear nothing
    Full,  // one connection of its own fills the queue: the next handshake is dropped
  };

  // Aborts the test program when the socket cannot be set up.
  explicit SilentListener(Queue queue = Queue::Open);
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/".
  std::string base_url() const;

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace tests::support
