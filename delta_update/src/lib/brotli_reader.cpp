/*
 * Decodes one brotli stream pulled from a ByteReader, handing decoded bytes out as soon as the
 * decoder produces any. Each read runs the decoder over the input still waiting in buffer_
 * (next_in_ and avail_in_ carry that position between calls) and refills buffer_ from input_ only
 * when the decoder asks for more input and this call has produced nothing yet. finished_ and
 * failed_ latch the end of the stream and any decoding error, so every later read repeats that
 * outcome.
 */
#include "delta_update/src/lib/brotli_reader.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/broken_invariant.hpp"

namespace delta_update {

namespace {

support::IoError invalid_data() {
  return support::IoError::custom(support::IoErrorKind::InvalidData, "Invalid Data");
}

BrotliDecoderState* new_decoder() {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    support::broken_invariant("out of memory creating a brotli decoder");
  }
  return state;
}

}  // namespace

BrotliReader::BrotliReader(support::ByteReader& input, std::size_t buffer_size)
    : input_(&input), state_(new_decoder()), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

BrotliReader::BrotliReader(std::unique_ptr<support::ByteReader> input, std::size_t buffer_size)
    : owned_(std::move(input)),
      input_(owned_.get()),
      state_(new_decoder()),
      buffer_(std::max<std::size_t>(buffer_size, 1)) {}

BrotliReader::~BrotliReader() { BrotliDecoderDestroyInstance(state_); }

support::Result<std::size_t, support::IoError> BrotliReader::read(char* data, std::size_t size) {
  if (failed_) return support::fail(invalid_data());
  // After the stream's end every read returns 0, and any bytes after the stream stay unread in
  // input.
  if (finished_ || size == 0) return 0;
  auto* next_out = reinterpret_cast<std::uint8_t*>(data);
  std::size_t avail_out = size;
  for (;;) {
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
    // avail_out counts down from size over all passes of the loop, so produced is the total
    // written by this call. For example, size 100 with 40 bytes decoded leaves avail_out at 60 and
    // produced at 40.
    const std::size_t produced = size - avail_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        finished_ = true;
        return produced;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The caller's buffer is full; the decoder keeps its place and any unread input for the
        // next call.
        return produced;
      case BROTLI_DECODER_RESULT_ERROR:
        failed_ = true;
        return support::fail(invalid_data());
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        break;
    }
    // Give out what is decoded before reading more input.
    if (produced > 0) return produced;
    auto n = input_->read(reinterpret_cast<char*>(buffer_.data()), buffer_.size());
    if (!n) {
      // An interrupted read reruns the decoder with no new input, which produces nothing, so the
      // loop comes straight back here to read again.
      if (n.error().kind() == support::IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    if (*n == 0) {
      // The input ended inside the stream.
      failed_ = true;
      return support::fail(invalid_data());
    }
    // NEEDS_MORE_INPUT means the decoder has consumed all earlier input, so refilling from the
    // start of buffer_ loses nothing.
    next_in_ = buffer_.data();
    avail_in_ = *n;
  }
}

}  // namespace delta_update
