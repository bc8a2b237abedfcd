// Rasterising a face-sized list: the whole frame against the one tile row a
// small change repaints, at scale 2; and the real idle face rendered whole in
// one pass against the same frame in bands on the pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "display/face.h"
#include "display/render.h"
#include "display/text.h"
#include "sound/audio_shared.h"

namespace {

// About 1,100 commands over 328 x 684, as busy as the face: pads, the
// screen's dots, strokes, a layer and text.
const DrawList &face_like_list() {
  static const DrawList list = [] {
    DrawList l;
    static TextContext text = build_font_collection();
    fill_rounded_rect(l, Rect{0, 0, 328, 684}, 0x26211F);
    for (int row = 0; row < 32; ++row) {
      for (int col = 0; col < 32; ++col) {
        l.push_back(Fill{circle_path({24.0 + col * 8.8, 24.0 + row * 8.8}, 3.2), {}, to_rgba(0x3A3330),
                         FillRule::NonZero});
      }
    }
    for (int pad = 0; pad < 8; ++pad) {
      const double x = 16 + (pad % 2) * 152, y = 330 + (pad / 2) * 80;
      fill_rounded_rect(l, Rect{x, y, x + 144, y + 72}, 0xFF5526);
      Stroke edge{rounded_rect_path(x, y, x + 144, y + 72, 14), StrokeStyle{}, {}, to_rgba(0xF9ECCF, 0.4f)};
      l.push_back(edge);
      draw_text(text, l, {}, "Am7", x + 12, y + 10, 18, 0, false, to_rgba(0x111111));
    }
    l.push_back(PushLayer{circle_path({164, 640}, 30), {}, 0.8f});
    l.push_back(Fill{circle_path({164, 640}, 30), {}, to_rgba(0xFFE42F), FillRule::NonZero});
    l.push_back(PopLayer{});
    return l;
  }();
  return list;
}

void BM_WholeFrame(benchmark::State &state) {
  const DrawList &list = face_like_list();
  for (auto _ : state) benchmark::DoNotOptimize(render_draw_list(list, 0, 0, 656, 1368, 2.0));
  state.counters["commands"] = static_cast<double>(list.size());
}

void BM_OneTileRow(benchmark::State &state) {
  const DrawList &list = face_like_list();
  std::vector<Rect> bounds;
  for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
  for (auto _ : state) benchmark::DoNotOptimize(render_draw_list(list, 0, 704, 656, 32, 2.0, bounds));
}

// The tall face as the window shows it when idle.
const DrawList &idle_face() {
  static const DrawList list = [] {
    static TextContext text = build_font_collection();
    static AudioSetup audio = create_audio();
    Model model{audio.handle, "/nonexistent"};
    model.window_active = true;
    DrawState draw_state;
    DrawList l;
    draw_frame(model, draw_state, text, 1000.0, l);
    return l;
  }();
  return list;
}

// Both ways in every iteration, so that the ratio compares like with like on
// a machine whose load comes and goes; the counters are medians.
void BM_FaceFrameOnePassAgainstBands(benchmark::State &state) {
  const DrawList &list = idle_face();
  std::vector<Rect> bounds;
  for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
  std::vector<double> one_pass, bands;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(render_draw_list(list, 0, 0, 656, 1368, 2.0, bounds));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(render_draw_list_in_bands(list, 0, 0, 656, 1368, 2.0, bounds));
    auto t2 = std::chrono::steady_clock::now();
    one_pass.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bands.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double a = median(one_pass), b = median(bands);
  state.counters["one_pass_ms"] = a;
  state.counters["bands_ms"] = b;
  state.counters["one_pass_over_bands"] = a / b;
  state.counters["commands"] = static_cast<double>(list.size());
}

void BM_FaceFrameInBands(benchmark::State &state) {
  const DrawList &list = idle_face();
  std::vector<Rect> bounds;
  for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
  for (auto _ : state) benchmark::DoNotOptimize(render_draw_list_in_bands(list, 0, 0, 656, 1368, 2.0, bounds));
}

}  // namespace

BENCHMARK(BM_FaceFrameInBands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceFrameOnePassAgainstBands)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WholeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTileRow)->Unit(benchmark::kMillisecond);
