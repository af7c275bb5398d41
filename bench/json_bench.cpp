// SPDX-License-Identifier: MIT
// Reading a large release manifest (100,000 content files, about 18 MB) with the strict reader, against the
// JSON library's own parser reading the same text with no checks at all.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "install/manifest.h"

namespace {

const std::string& big_manifest() {
  static const std::string text = [] {
    std::string out = R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[)";
    for (int i = 0; i < 100'000; ++i) {
      if (i > 0) out += ',';
      const std::string name = "chunk_" + std::to_string(i) + "_P.pak";
      out += R"({"name":"Paks/)" + name + R"(","url":"https://cdn.example/files/)" + name +
             R"(","sha256":")" + std::string(64, 'a') + R"(","sizeBytes":123456789})";
    }
    return out + "]}";
  }();
  return text;
}

void manifest_100k_strict(benchmark::State& state) {
  for (auto _ : state) {
    auto manifest = install::parse_manifest(big_manifest());
    if (!manifest) state.SkipWithError(manifest.error().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_manifest().size()));
}

void manifest_100k_library_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::Json::parse(big_manifest()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_manifest().size()));
}

}  // namespace

BENCHMARK(manifest_100k_strict)->Unit(benchmark::kMillisecond);
BENCHMARK(manifest_100k_library_parse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
