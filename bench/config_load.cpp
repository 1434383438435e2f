// Loading and migrating a realistic multi-device configuration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config/config.hpp"
#include "kit/source_dir.hpp"

namespace {

// Reads the file as raw bytes, so the size used for the throughput figure is the size on disk. A
// file that cannot be opened gives an empty string rather than an error.
std::string large_fixture() {
  const auto path =
      quillfen::kit::source_dir() / "tests/core/config/fixtures/large.toml";
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_ParseAndMigrateLargeConfig(benchmark::State& state) {
  const std::string text = large_fixture();
  const std::filesystem::path path = "/home/user/.config/quillfen/config.toml";
  // One untimed load comes first, so a fixture that is rejected ends the benchmark with a message
  // instead of timing the failure path.
  if (!quillfen::core::config::parse_and_migrate(path, text)) {
    state.SkipWithError("fixture does not load");
    return;
  }
  for (auto _ : state) {
    auto loaded = quillfen::core::config::parse_and_migrate(path, text);
    benchmark::DoNotOptimize(loaded);
  }
  // Turns the time into bytes per second: 100 iterations over a 2000-byte text count as 200000
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndMigrateLargeConfig);

// The TOML parse alone, for comparison with the whole load.
void BM_ParseLargeConfigDocument(benchmark::State& state) {
  // The same text as in the full load, read outside the timed loop, so the two results can be
  // compared directly.
  const std::string text = large_fixture();
  for (auto _ : state) {
    auto doc = quillfen::core::toml::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseLargeConfigDocument);

}  // namespace
