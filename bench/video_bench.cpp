// Where a video frame's time goes: rasterising a face-sized list at the
// video's 1080 x 1920, converting the picture to NV12, and both together;
// and the two ways a frame worker saves: painting on a thread of Qt's pool
// (no fill handed on to its other threads) against painting on a thread of
// its own, and drawing each frame of a take only where it differs from the
// last against drawing it whole. Each comparison measures both sides in
// every iteration and gives the ratio; processor times are the whole
// process's, the pool's threads included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>

#include "display/present.h"
#include "display/render.h"
#include "display/text.h"
#include "export/video_job.h"
#include "export/video_pipeline.h"
#include "export/video_scene.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double load_average() {
  double load = 0.0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::vector<Rect> bounds_of(const DrawList &list) {
  std::vector<Rect> bounds;
  for (const DrawCommand &c : list) bounds.push_back(draw_command_bounds(c));
  return bounds;
}

// As busy as the instrument's frame: the background, the screen panel with
// its 32 x 32 dots, eight pads with labels, the knob, laid out at the
// video's size.
const DrawList &video_face_list() {
  static const DrawList list = [] {
    static TextContext text = build_font_collection();
    DrawList l;
    l.push_back(Fill{rect_path(0, 0, kVideoWidth, kVideoHeight), {}, to_rgba(0x0A0A0A), FillRule::NonZero});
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
  for (auto _ : state) benchmark::DoNotOptimize(render_draw_list(list, 0, 0, kVideoWidth, kVideoHeight, 1.0));
  state.counters["commands"] = static_cast<double>(list.size());
}

void BM_ConvertToNv12(benchmark::State &state) {
  const VideoGammaTable gamma = make_video_gamma_table();
  const Pixmap picture = render_draw_list(video_face_list(), 0, 0, kVideoWidth, kVideoHeight, 1.0);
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
    const Pixmap picture = render_draw_list(list, 0, 0, kVideoWidth, kVideoHeight, 1.0);
    convert_frame_to_nv12(picture.pixels, gamma, nv12);
    benchmark::DoNotOptimize(nv12.data());
    benchmark::ClobberMemory();
  }
}

// The whole frame drawn from this thread, whose large fills the painter
// hands to Qt's pool and waits for, against the same frame drawn in one
// piece on a thread of the pool. The pixels are the same.
void BM_FrameHandedOnVsOnPool(benchmark::State &state) {
  const DrawList &list = video_face_list();
  const std::vector<Rect> bounds = bounds_of(list);
  const RenderArea whole{0, 0, kVideoWidth, kVideoHeight};
  std::vector<uint8_t> picture(kVideoRgbaBytes);
  double handed = 0, pooled = 0, handed_cpu = 0, pooled_cpu = 0;
  for (auto _ : state) {
    double cpu = process_cpu_seconds();
    auto start = Clock::now();
    benchmark::DoNotOptimize(render_draw_list(list, 0, 0, kVideoWidth, kVideoHeight, 1.0));
    handed += seconds_since(start);
    handed_cpu += process_cpu_seconds() - cpu;
    cpu = process_cpu_seconds();
    start = Clock::now();
    render_areas_on_one_thread(list, std::span(&whole, 1), 1.0, bounds,
                               FrameView{picture.data(), 0, 0, kVideoWidth, kVideoHeight});
    benchmark::DoNotOptimize(picture.data());
    pooled += seconds_since(start);
    pooled_cpu += process_cpu_seconds() - cpu;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["handed_on_ms"] = 1e3 * handed / n;
  state.counters["on_pool_ms"] = 1e3 * pooled / n;
  state.counters["ratio"] = handed / pooled;
  state.counters["handed_on_cpu_ms"] = 1e3 * handed_cpu / n;
  state.counters["on_pool_cpu_ms"] = 1e3 * pooled_cpu / n;
  state.counters["cpu_ratio"] = handed_cpu / pooled_cpu;
  state.counters["load_1min"] = load_average();
}

// A take's 300 frames as a worker draws them in turn, each into the picture
// it keeps, on a thread of the pool: whole, or only in the tiles where the
// frame differs from the one before.
void BM_TakeFramesWholeVsChangedTiles(benchmark::State &state) {
  std::vector<TakeEvent> take;
  for (int i = 0; 0.5 * i < 4.1; ++i) {
    TakeEvent e;
    e.played.notes = {60, 64, 67};
    e.played.onsets = {0.0, 0.0, 0.0};
    e.time = 0.5 * i;
    e.held = 0.3;
    e.pad = static_cast<uint64_t>(i % 7);
    e.label = ChordLabel{{60, 64, 67}, "C", 0xFF5526};
    take.push_back(e);
  }
  const VideoScene scene = make_video_scene(take, 4.1, 0, false, 0, decode_logo_png(embedded_logo_png()));
  TextContext text = build_font_collection();
  std::vector<DrawList> lists;
  std::vector<std::vector<CommandStamp>> stamps;
  for (uint64_t i = scene.first_frame; i < scene.end_frame; ++i) {
    DrawList list;
    build_video_frame(scene, text, static_cast<double>(i) / kVideoFramesPerSecond, list);
    std::vector<CommandStamp> s;
    for (const DrawCommand &c : list) s.push_back(command_stamp(c));
    stamps.push_back(std::move(s));
    lists.push_back(std::move(list));
  }
  std::vector<uint8_t> picture(kVideoRgbaBytes);
  const FrameView frame{picture.data(), 0, 0, kVideoWidth, kVideoHeight};
  const RenderArea whole{0, 0, kVideoWidth, kVideoHeight};
  double whole_s = 0, tiles_s = 0, whole_cpu = 0, tiles_cpu = 0, share = 0;
  for (auto _ : state) {
    double cpu = process_cpu_seconds();
    auto start = Clock::now();
    for (size_t i = 0; i < lists.size(); ++i) {
      std::vector<Rect> bounds;
      for (const CommandStamp &s : stamps[i]) bounds.push_back(s.bounds);
      render_areas_on_one_thread(lists[i], std::span(&whole, 1), 1.0, bounds, frame);
    }
    whole_s += seconds_since(start);
    whole_cpu += process_cpu_seconds() - cpu;
    cpu = process_cpu_seconds();
    start = Clock::now();
    double drawn = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      std::vector<Rect> bounds;
      for (const CommandStamp &s : stamps[i]) bounds.push_back(s.bounds);
      std::vector<RenderArea> areas{whole};
      if (const auto changed =
              i == 0 ? std::nullopt : changed_tiles(stamps[i - 1], stamps[i], kVideoWidth, kVideoHeight, 1.0)) {
        areas.clear();
        for (const DirtyRect &r : *changed) {
          areas.push_back({static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), static_cast<uint16_t>(r.width),
                           static_cast<uint16_t>(r.height)});
        }
      }
      for (const RenderArea &a : areas) drawn += static_cast<double>(a.width) * a.height;
      render_areas_on_one_thread(lists[i], areas, 1.0, bounds, frame);
    }
    tiles_s += seconds_since(start);
    tiles_cpu += process_cpu_seconds() - cpu;
    share = drawn / (static_cast<double>(lists.size()) * kVideoWidth * kVideoHeight);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["whole_s"] = whole_s / n;
  state.counters["changed_tiles_s"] = tiles_s / n;
  state.counters["ratio"] = whole_s / tiles_s;
  state.counters["whole_cpu_s"] = whole_cpu / n;
  state.counters["changed_tiles_cpu_s"] = tiles_cpu / n;
  state.counters["share_drawn"] = share;
  state.counters["load_1min"] = load_average();
}

}  // namespace

BENCHMARK(BM_FrameHandedOnVsOnPool)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeFramesWholeVsChangedTiles)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasteriseVideoFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToNv12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeVideoFrame)->Unit(benchmark::kMillisecond);
