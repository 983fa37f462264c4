/*
 * Compares multithreaded decoding of an indexed brotli container with one plain brotli stream
 * holding the same 32 MiB. The container is built once from eight 4 MiB chunks of generated text
 * and is read through IndexedBrotliReader with 1, 2 and 4 threads.
 */
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "support/byte_stream.hpp"

namespace {

using delta_update::indexed_test::Container;

// 4 MiB = 4,194,304 bytes per chunk; eight chunks make 33,554,432 bytes.
constexpr std::size_t kChunkSize = 4 << 20;
constexpr std::size_t kChunks = 8;

// Text over a vocabulary of 4096 made-up words: it compresses about as well
// as program files do, so decoding, not copying, dominates.
std::string sample(std::size_t size, std::uint32_t seed) {
  // One seed per chunk makes the chunks differ yet stay the same on every run.
  std::mt19937 rng(seed);
  std::vector<std::string> words(4096);
  for (auto& word : words) {
    // Each word has 2 to 10 letters and one separator; one separator in 8 is a newline.
    word.resize(2 + rng() % 9);
    for (auto& c : word) c = static_cast<char>('a' + rng() % 26);
    word += rng() % 8 ? ' ' : '\n';
  }
  std::string out;
  while (out.size() < size) out += words[rng() % words.size()];
  out.resize(size);
  return out;
}

std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < kChunks; ++i) out.push_back(sample(kChunkSize, i));
  return out;
}

const Container& container() {
  // Built on first use and reused by every run and thread count.
  static const Container made = delta_update::indexed_test::make_container(pieces(), 22, 5);
  return made;
}

// The indexed reader with 1, 2 and 4 decoding threads.
void BM_indexed_read(benchmark::State& state) {
  // The body is copied once, outside the timed loop.
  const std::string body = container().body();
  std::string buffer(65536, '\0');
  for (auto _ : state) {
    delta_update::IndexedBrotliReader reader(std::make_unique<support::MemoryReader>(body), 22,
                                             static_cast<std::size_t>(state.range(0)));
    for (;;) {
      auto n = reader.read(buffer.data(), buffer.size());
      if (!n) state.SkipWithError("read failed");
      // Stops on an error or on a read of 0 bytes, which is the end of the data.
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunkSize));
}
// Real time is used because decoding work on the reader's other threads would not show in the main
// thread's CPU time.
BENCHMARK(BM_indexed_read)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same data as one plain brotli stream, decoded on one thread.
void BM_plain_decode(benchmark::State& state) {
  std::string data;
  for (const auto& piece : pieces()) data += piece;
  // Sized to the encoder's worst-case bound so one call suffices; the next step shrinks it to the
  // actual size.
  std::string bytes(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = bytes.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(bytes.data()));
  bytes.resize(size);
  for (auto _ : state) {
    auto decoded = delta_update::indexed_test::plain_decode(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_plain_decode)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
