/*
 * Measures support::json::parse on a manifest-like object of 1,000 or 20,000 members, each a
 * little over 100 bytes, and reports bytes parsed per second.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "support/json.hpp"

namespace {

std::string big_document(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i) text += ',';
    text += "\"files/dir/file" + std::to_string(i) + "\":{\"New\":{\"Sha256\":\"" +
            std::string(64, 'a') + "\"}}";
  }
  text += "}";
  return text;
}

void BM_parse_value(benchmark::State& state) {
  const std::string text = big_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = support::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_value)->Arg(1000)->Arg(20000);

}  // namespace
