// The injector's output path: building and writing event batches, chord taps
// through the action device (here the null device in its place), and the
// wheel quantizer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "action_device.hpp"
#include "inject/linux/device.hpp"
#include "inject/linux/held.hpp"
#include "inject/linux/scroll.hpp"

namespace {

using namespace quillfen::inject::linux;

// Benchmarks whose calls take no descriptor still call this before their loop and drop the result,
// so that the device is in place before timing begins.
int null_device() { return quillfen::bench::action_device_fd(); }

void BM_WriteKeyBatch(benchmark::State& state) {
  const int fd = null_device();
  const std::uint16_t codes[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_Z};
  for (auto _ : state) {
    // Built inside the loop, so each pass times both the building of the batch and its write.
    auto batch = key_batch(codes, KeyEdge::Press);
    benchmark::DoNotOptimize(write_events(fd, batch));
  }
}
BENCHMARK(BM_WriteKeyBatch);

void BM_TapChord(benchmark::State& state) {
  null_device();
  for (auto _ : state) tap_chord(0x06, 0x1D);  // Ctrl+Shift+Z
}
BENCHMARK(BM_TapChord);

void BM_HeldChordPressAndRelease(benchmark::State& state) {
  null_device();
  const quillfen::core::binding::KeyChord chord{0x04, 0x06};
  for (auto _ : state) {
    // Press and release are paired, so each pass ends with no chord held and the next one starts
    // from the same state.
    update_held_shortcut(std::nullopt, chord);
    update_held_shortcut(chord, std::nullopt);
  }
}
BENCHMARK(BM_HeldChordPressAndRelease);

void BM_QuantizeSmoothScrollStep(benchmark::State& state) {
  // Lives across the iterations, so any state it keeps between steps carries over, as in one long
  // scroll.
  ScrollQuantizer q;
  for (auto _ : state) {
    auto batch = wheel_batch(q.quantize(0.0, 0.083));
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_QuantizeSmoothScrollStep);

void BM_EmitScroll(benchmark::State& state) {
  null_device();
  for (auto _ : state) emit_scroll(quillfen::core::ScrollDelta::lines(0.0, 0.083));
}
BENCHMARK(BM_EmitScroll);

}  // namespace
