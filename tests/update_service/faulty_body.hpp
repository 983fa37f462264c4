#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tests::update_service {

// The service's blocking waits; each returns false when the service stops first.
class ResponseWaits {
 public:
  virtual ~ResponseWaits() = default;
  virtual bool pause(std::chrono::milliseconds delay) = 0;
  virtual bool pass_gate(const std::string& name) = 0;
};

// Told when a body starts to stream and when it is over.
class BodyWatch {
 public:
  virtual ~BodyWatch() = default;
  virtual void body_opened() = 0;
  virtual void body_closed() = 0;
};

struct BodyFaults {
  std::optional<std::uint64_t> truncate_after{};
  // The Content-Length sent instead of the body's size (not chunked).
  std::optional<std::uint64_t> announce_length{};
  bool chunked = false;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> gate{};
  std::uint64_t gate_after = 0;
  // Pieces of at most this many bytes, with `slow_pause` before each but the first.
  std::optional<std::uint64_t> slow_chunk{};
  std::chrono::milliseconds slow_pause{0};
};

// Installs `body` on the response, sent piece by piece with the faults applied:
// with an exact Content-Length, or chunked without one. The waits object must
// outlive the response. An empty body is sent at once, after the waits.
// A non-empty body is reported to `watch` (when given, it must outlive the
// response too) as open from the first request for body bytes, before any
// wait, until just before its last piece goes out or until it stops early.
void set_faulty_body(httplib::Response& response, std::string body, std::string_view content_type,
                     const BodyFaults& faults, ResponseWaits& waits, BodyWatch* watch = nullptr);

}  // namespace tests::update_service
