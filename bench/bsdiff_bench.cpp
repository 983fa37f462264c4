// Applying a raw bsdiff stream: mostly diff bytes against a shifted old file,
// with some extra bytes and short backward jumps, as real patches look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "support/byte_stream.hpp"
#include "varnoke_bsdiff/src/bsdiff_patch.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace {

void append_u64_le(std::string& out, std::uint64_t value) {
  // Writes the lowest byte first.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct Fixture {
  std::string old;
  std::string patch;
  std::uint64_t length = 0;
};

// Steps of 4 KiB diff bytes and 64 extra bytes, each followed by a jump back
// of 1 KiB, over a 16 MiB old file.
Fixture make_fixture() {
  constexpr std::size_t kOldSize = 16 << 20;
  constexpr std::size_t kDiff = 4096;
  constexpr std::size_t kExtra = 64;
  constexpr std::int64_t kBack = 1024;
  std::mt19937_64 rng(1);
  Fixture f;
  f.old.resize(kOldSize);
  for (auto& c : f.old) c = static_cast<char>(rng());
  std::size_t old_pos = 0;
  while (old_pos + kDiff <= kOldSize) {
    append_u64_le(f.patch, kDiff);
    append_u64_le(f.patch, kExtra);
    // The high bit marks the seek as backward, moving the old position back 1024 bytes after each
    // step.
    append_u64_le(f.patch, (std::uint64_t{1} << 63) | kBack);
    // Diff bytes are 1 at every third index and 0 elsewhere, so the new bytes mostly repeat the
    // old ones.
    for (std::size_t i = 0; i < kDiff; ++i) f.patch.push_back(static_cast<char>(i % 3 == 0));
    f.patch.append(kExtra, 'x');
    f.length += kDiff + kExtra;
    // The net advance is 4096 - 1024 = 3072 per step. old_pos runs from 0 to 16,773,120 in 5,461
    // steps, so length = 5,461 * 4,160 = 22,717,760.
    old_pos += kDiff - kBack;
  }
  return f;
}

const Fixture& fixture() {
  // Built once on first use and shared by both benchmarks.
  static const Fixture f = make_fixture();
  return f;
}

class CountingWriter final : public varnoke_bsdiff::NewWriter {
 public:
  support::Result<void, support::IoError> write_all(const char* data, std::size_t size) override {
    // Keeps the writes from being optimized away; the count is checked against the expected length
    // in run.
    benchmark::DoNotOptimize(data);
    count += size;
    return {};
  }
  std::uint64_t count = 0;
};

void run(benchmark::State& state, varnoke_bsdiff::OldFile& old) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Each iteration gets a fresh reader and writer, so every pass reads the whole patch.
    support::MemoryReader patch(f.patch);
    CountingWriter out;
    auto result = varnoke_bsdiff::apply_bsdiff_patch(f.length, patch, old, out);
    if (!result || out.count != f.length) state.SkipWithError("patch failed");
  }
  // Throughput is measured in bytes of new output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.length));
}

void BM_ApplyFromMemory(benchmark::State& state) {
  varnoke_bsdiff::MemoryOldFile old(fixture().old);
  run(state, old);
}
BENCHMARK(BM_ApplyFromMemory)->Unit(benchmark::kMillisecond);

void BM_ApplyFromFile(benchmark::State& state) {
  char path[] = "/tmp/bsdiff_bench.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::unlink(path);
  const std::string& old_bytes = fixture().old;
  if (::write(fd, old_bytes.data(), old_bytes.size()) != static_cast<ssize_t>(old_bytes.size())) {
    state.SkipWithError("write failed");
    ::close(fd);
    return;
  }
  varnoke_bsdiff::FdOldFile old(fd);
  run(state, old);
  ::close(fd);
}
BENCHMARK(BM_ApplyFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
