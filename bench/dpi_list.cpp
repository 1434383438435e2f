// The DPI capability read of a sensor that lists every value of a step-1
// range, against a plain sort of as many values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/hid/dpi.hpp"
#include "device/write/dpi.hpp"

namespace {

using Entry = quillfen::hidpp::feature::extended_dpi::DpiListEntry;

const std::vector<Entry>& full_range() {
  static const std::vector<Entry> entries{Entry::range(1, 0xDFFF, 1)};
  return entries;
}

void BM_ExpandAndNormalizeStepOneRange(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto values = quillfen::device::write::dpi::expand_dpi_list(full_range());
    auto normalized = quillfen::core::hid::dpi::normalize_presets(std::move(values));
    count = normalized->size();
    benchmark::DoNotOptimize(normalized);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ExpandAndNormalizeStepOneRange);

// The yardstick: std::sort of as many shuffled values.
void BM_SortAsManyValues(benchmark::State& state) {
  std::vector<std::uint16_t> base(0xDFFF);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint16_t>(i + 1);
  std::shuffle(base.begin(), base.end(), std::mt19937(7));
  for (auto _ : state) {
    auto values = base;
    std::sort(values.begin(), values.end());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * base.size()));
}
BENCHMARK(BM_SortAsManyValues);

}  // namespace
