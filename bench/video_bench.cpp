// Where a video frame's time goes: rasterising a face-sized list at the
// video's 1080 x 1920, converting the picture to NV12, and both together as
// a frame worker does them.
#include <benchmark/benchmark.h>

#include "render.h"
#include "text.h"
#include "video_pipeline.h"

namespace {

// As busy as the instrument's frame: the background, the screen panel with
// its 32 x 32 dots, eight pads with labels, the knob, laid out at the
// video's size.
const DrawList &video_face_list() {
  static const DrawList list = [] {
    static TextContext text = build_font_collection();
    DrawList l;
    l.push_back(Fill{rect_path(0, 0, kVideoFrameWidth, kVideoFrameHeight), {}, to_rgba(0x0A0A0A), FillRule::NonZero});
    l.push_back(PushLayer{rounded_rect_path(144.8, 154, 935.2, 944.4, 31.2), {}, 1.0f});
    l.push_back(Fill{rect_path(144.8, 154, 935.2, 944.4), {}, to_rgba(0x121212), FillRule::NonZero});
    for (int row = 0; row < 32; ++row) {
      for (int col = 0; col < 32; ++col) {
        const double x = 144.8 + col * 24.78125, y = 154 + row * 24.78125;
        const uint32_t colour = (row + col) % 5 == 0 ? 0xFF5526 : 0x1F1F1F;
        l.push_back(Fill{rect_path(x, y, x + 22.18125, y + 22.18125), {}, to_rgba(colour), FillRule::NonZero});
      }
    }
    l.push_back(PopLayer{});
    for (int pad = 0; pad < 8; ++pad) {
      const double x = 144.8 + (pad % 3) * 270.4, y = 975.6 + (pad / 3) * 270.4;
      l.push_back(Fill{rounded_rect_path(x, y, x + 249.6, y + 249.6, 31.2), {}, to_rgba(0xFF5526), FillRule::NonZero});
      draw_text(text, l, {}, std::to_string(pad + 1), x + 23.4, y + 18.2, 104.0f, -2.08f, false, to_rgba(0xFFF1E8));
      draw_text(text, l, {}, "VII7", x + 26, y + 190, 36.4f, 0.0f, false, to_rgba(0xFFF1E8));
    }
    l.push_back(Fill{circle_path({810.4, 1641.2}, 124.8), {}, to_rgba(0x2261D2), FillRule::NonZero});
    l.push_back(Fill{rounded_rect_path(806.5, 1542.4, 814.3, 1615.2, 3.9), {}, to_rgba(0xF2F5FF), FillRule::NonZero});
    return l;
  }();
  return list;
}

void BM_RasteriseVideoFrame(benchmark::State &state) {
  const DrawList &list = video_face_list();
  for (auto _ : state) benchmark::DoNotOptimize(render_draw_list(list, 0, 0, kVideoFrameWidth, kVideoFrameHeight, 1.0));
  state.counters["commands"] = static_cast<double>(list.size());
}

void BM_ConvertToNv12(benchmark::State &state) {
  const VideoGammaTable gamma = make_video_gamma_table();
  const Pixmap picture = render_draw_list(video_face_list(), 0, 0, kVideoFrameWidth, kVideoFrameHeight, 1.0);
  std::vector<uint8_t> nv12(kVideoNv12Bytes);
  for (auto _ : state) {
    convert_frame_to_nv12(picture.pixels, gamma, nv12);
    benchmark::DoNotOptimize(nv12.data());
    benchmark::ClobberMemory();
  }
}

void BM_WholeVideoFrame(benchmark::State &state) {
  const VideoGammaTable gamma = make_video_gamma_table();
  const DrawList &list = video_face_list();
  std::vector<uint8_t> nv12(kVideoNv12Bytes);
  for (auto _ : state) {
    const Pixmap picture = render_draw_list(list, 0, 0, kVideoFrameWidth, kVideoFrameHeight, 1.0);
    convert_frame_to_nv12(picture.pixels, gamma, nv12);
    benchmark::DoNotOptimize(nv12.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_RasteriseVideoFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToNv12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeVideoFrame)->Unit(benchmark::kMillisecond);
