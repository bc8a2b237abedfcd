// Cost of layout_text served from the cache (every frame's labels) and
// shaped anew (a text that changes, such as the recording timer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "display/text.h"

namespace {

void BM_LayoutTextHit(benchmark::State &state) {
  TextContext ctx = build_font_collection();
  layout_text(ctx, "Dm7", 14.0f, 0.0f, false);
  for (auto _ : state) {
    const TextLayout &layout = layout_text(ctx, "Dm7", 14.0f, 0.0f, false);
    benchmark::DoNotOptimize(layout.width);
  }
}
BENCHMARK(BM_LayoutTextHit);

void BM_LayoutTextMiss(benchmark::State &state) {
  TextContext ctx = build_font_collection();
  uint64_t n = 0;
  std::string text;
  for (auto _ : state) {
    // A new text every time; the 401-entry rule empties the cache now and then.
    text = "Take " + std::to_string(n++);
    const TextLayout &layout = layout_text(ctx, text, 14.0f, 0.0f, true);
    benchmark::DoNotOptimize(layout.width);
  }
}
BENCHMARK(BM_LayoutTextMiss);

}  // namespace
