// What one simulated frame costs, so the simulator's share of a pipeline benchmark is known.
// The frame thread's usual case is "reused": a buffer comes back and only the counter and the
// box are repainted. "fresh" copies the whole background (a new buffer, or after a resize);
// "background" is drawn once per frame size.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/sim/frame_maker.h"
#include "platform/sim/pattern.h"

namespace {

using namespace pavisto::platform::sim;

void sizeArgs(benchmark::internal::Benchmark* bench) {
    bench->Args({2048, 2732})->Args({1179, 2556})->Unit(benchmark::kMicrosecond);
}

void reused(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    FrameMaker maker;
    for (auto _ : state) {
        auto frame = maker.next(width, height);
        benchmark::DoNotOptimize(frame->data.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(reused)->Apply(sizeArgs);

void fresh(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    PatternPainter painter(width, height);
    std::vector<std::uint8_t> pixels(painter.byteCount());
    std::uint64_t number = 0;
    for (auto _ : state) {
        Overlay overlay;
        painter.paint(pixels.data(), number++, overlay);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(painter.byteCount()));
}
BENCHMARK(fresh)->Apply(sizeArgs);

void background(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        PatternPainter painter(width, height);
        benchmark::DoNotOptimize(painter.byteCount());
    }
}
BENCHMARK(background)->Apply(sizeArgs);

}  // namespace

BENCHMARK_MAIN();
