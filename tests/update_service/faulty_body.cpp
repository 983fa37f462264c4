#include "tests/update_service/faulty_body.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace tests::update_service {
namespace {

constexpr std::uint64_t kPieceSize = 16384;

struct BodyState {
  std::string body;
  BodyFaults faults;
  ResponseWaits* waits = nullptr;
  BodyWatch* watch = nullptr;
  bool started = false;
  bool open = false;
  bool gate_passed = false;
  std::uint64_t pieces = 0;
  // Bytes of `body` sent so far, for the chunked form.
  std::uint64_t sent = 0;

  BodyState() = default;
  BodyState(const BodyState&) = delete;
  BodyState& operator=(const BodyState&) = delete;
  // The provider goes with the response, also when the connection failed.
  ~BodyState() { close(); }

  void close() {
    if (!open) return;
    open = false;
    watch->body_closed();
  }

  // Runs the waits due at `offset` and gives the end of the next piece, at most
  // `limit`; nothing when the body stops here.
  std::optional<std::uint64_t> next_piece_end(std::uint64_t offset, std::uint64_t limit) {
    std::optional<std::uint64_t> end = wait_for_piece(offset, limit);
    if (!end) close();
    return end;
  }

  std::optional<std::uint64_t> wait_for_piece(std::uint64_t offset, std::uint64_t limit) {
    if (!started) {
      started = true;
      if (watch) {
        open = true;
        watch->body_opened();
      }
      if (faults.delay.count() > 0 && !waits->pause(faults.delay)) return std::nullopt;
    }
    if (faults.slow_chunk && pieces > 0 && !waits->pause(faults.slow_pause)) return std::nullopt;
    if (faults.gate && !gate_passed && offset >= faults.gate_after) {
      if (!waits->pass_gate(*faults.gate)) return std::nullopt;
      gate_passed = true;
    }
    if (faults.truncate_after && offset >= *faults.truncate_after) return std::nullopt;
    std::uint64_t end = std::min(limit, offset + kPieceSize);
    if (faults.slow_chunk) end = std::min(end, offset + *faults.slow_chunk);
    if (faults.gate && !gate_passed) end = std::min(end, faults.gate_after);
    if (faults.truncate_after) end = std::min(end, *faults.truncate_after);
    ++pieces;
    return end;
  }
};

bool write_text(httplib::DataSink& sink, std::string_view text) {
  return sink.write(text.data(), text.size());
}

}  // namespace

void set_faulty_body(httplib::Response& response, std::string body, std::string_view content_type,
                     const BodyFaults& faults, ResponseWaits& waits, BodyWatch* watch) {
  auto state = std::make_shared<BodyState>();
  state->body = std::move(body);
  state->faults = faults;
  state->waits = &waits;
  state->watch = watch;
  const std::uint64_t size = state->body.size();
  const std::string type(content_type);
  // Past the body there is nothing to send: the answer stops there.
  if (faults.announce_length) {
    state->faults.truncate_after = std::min(faults.truncate_after.value_or(size), size);
  }

  if (size == 0) {
    // Nothing to hold back: the waits come before the headers.
    if (faults.delay.count() > 0) waits.pause(faults.delay);
    if (faults.gate) waits.pass_gate(*faults.gate);
  } else {
    // A gate past the last byte would never be reached.
    state->faults.gate_after = std::min(faults.gate_after, size - 1);
  }

  if (faults.chunked) {
    // The chunks are framed here: httplib's own chunked writer would compress
    // the body for a client that accepts gzip.
    response.set_header("Transfer-Encoding", "chunked");
    response.set_content_provider(type, [state, size](std::size_t, httplib::DataSink& sink) {
      if (state->sent >= size) {
        state->close();
        if (!write_text(sink, "0\r\n\r\n")) return false;
        sink.done();
        return true;
      }
      auto end = state->next_piece_end(state->sent, size);
      if (!end) return false;
      std::string_view piece =
          std::string_view(state->body).substr(state->sent, *end - state->sent);
      state->sent = *end;
      return write_text(sink, fmt::format("{:x}\r\n", piece.size())) && write_text(sink, piece) &&
             write_text(sink, "\r\n");
    });
    return;
  }

  if (size == 0 && !faults.announce_length) {
    response.set_content(std::string(), type);
    return;
  }
  response.set_content_provider(
      faults.announce_length.value_or(size), type,
      [state](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        auto end = state->next_piece_end(offset, offset + length);
        if (!end) return false;
        // The last piece (of the range asked for): a client holding all of it
        // finds the answer closed.
        if (*end == offset + length) state->close();
        return sink.write(state->body.data() + offset, *end - offset);
      });
}

}  // namespace tests::update_service
