// Reading a package manifest: time per MiB of its text, and the memory the
// parsed manifest holds and the read peaks at, per byte of text.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "delta_update/src/lib/manifest.hpp"
#include "support/byte_stream.hpp"
#include "support/sha256.hpp"

namespace {

// Bytes allocated through operator new, now and at their highest.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void count_in(void* p) {
  if (p == nullptr) return;
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
}

// A manifest like one of a real tree: paths a few directories deep, every
// kind of entry, hashes of 64 hex digits.
std::string manifest_text(std::size_t target_bytes) {
  std::string text = R"({"manifest_version":1,"files":{)";
  const std::string hash = support::sha256_hex("x");
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"app/lib/dir" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13) + "/file" +
            std::to_string(i) + ".so\":";
    const std::string f = R"({"Sha256":")" + hash + "\"}";
    switch (i % 4) {
      case 0:
        text += R"({"New":)" + f + "}";
        break;
      case 1:
        text += R"({"Existing":)" + f + "}";
        break;
      case 2:
        text += R"({"Bsdiff":{"src_hash":)" + f + R"(,"delta_hash":)" + f + R"(,"hash":)" + f +
                R"(,"length":123456}})";
        break;
      default:
        text += R"({"Link":"../lib/target.so"})";
        break;
    }
  }
  text += "}}";
  return text;
}

void BM_read_package_manifest(benchmark::State& state) {
  const std::string text = manifest_text(static_cast<std::size_t>(state.range(0)) << 20);
  double held = 0;
  double peaked = 0;
  for (auto _ : state) {
    const std::size_t before = live.load();
    peak.store(before);
    support::MemoryReader input(text);
    auto manifest = delta_update::deserialize_manifest(input);
    if (!manifest) state.SkipWithError("the manifest did not parse");
    held = static_cast<double>(live.load() - before);
    peaked = static_cast<double>(peak.load() - before);
    benchmark::DoNotOptimize(manifest);
  }
  const double size = static_cast<double>(text.size());
  state.counters["text_MiB"] = size / (1 << 20);
  state.counters["held_per_text_byte"] = held / size;
  state.counters["peak_per_text_byte"] = peaked / size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_read_package_manifest)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
