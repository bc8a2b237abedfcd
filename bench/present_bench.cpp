// Presenting the face at scale 2: a frame after one pad press (stamps, tiles,
// the changed rectangles rendered into the kept frame), with the screen
// naming a new chord and with the screen unchanged, against the whole frame
// rendered again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "display/face.h"
#include "display/present.h"
#include "music/chords.h"
#include "sound/audio_shared.h"

namespace {

constexpr uint32_t kWidth = 656, kHeight = 1368;  // 328 x 684 at scale 2

// The face, idle or with one pad held (the pad lights up); the screen names
// that pad's chord when it is held or when it was the last one played.
DrawList face(bool pad_held, bool chord_shown = false) {
  static TextContext text = build_font_collection();
  static AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent"};
  model.window_active = true;
  if (pad_held) model.held_pads = {2};
  if (pad_held || chord_shown) model.last_chord = chord_name(key_state(model), 2);
  DrawState draw_state;
  DrawList list;
  draw_frame(model, draw_state, text, 1000.0, list);
  return list;
}

// Pixels sent since the last reset.
size_t g_sent = 0;

// Copies what it is sent, as a window's buffer would.
class MemorySurface : public WindowSurface {
 public:
  MemorySurface(uint32_t width, uint32_t height) : pixels_(static_cast<size_t>(width) * height * 4) {}
  void send(const uint8_t *frame, uint32_t width, uint32_t, std::span<const DirtyRect> rects) override {
    for (const DirtyRect &r : rects) {
      g_sent += static_cast<size_t>(r.width) * r.height;
      for (int32_t y = r.y; y < r.y + r.height; ++y) {
        const size_t at = (static_cast<size_t>(y) * width + r.x) * 4;
        std::memcpy(pixels_.data() + at, frame + at, static_cast<size_t>(r.width) * 4);
      }
    }
  }
  void flush(const DirtyRect &) override {}

 private:
  std::vector<uint8_t> pixels_;
};

PresentTarget target(bool decorated) {
  return PresentTarget{1,     std::this_thread::get_id(), 2.0, decorated, kWidth, kHeight,
                       [](uint32_t w, uint32_t h) { return std::make_unique<MemorySurface>(w, h); }};
}

// Presents the two lists in turn on an undecorated window, reporting the
// share of the frame sent.
void present_in_turn(benchmark::State &state, const DrawList (&lists)[2]) {
  const PresentTarget window = target(false);
  present_window_frame(window, lists[0], 1.0);
  size_t i = 0;
  g_sent = 0;
  for (auto _ : state) present_window_frame(window, lists[++i % 2], 1.0);
  state.counters["sent_share"] = static_cast<double>(g_sent) / (static_cast<double>(i) * kWidth * kHeight);
  release_window_surfaces();
}

void BM_PresentOnePadChanged(benchmark::State &state) {
  const DrawList lists[2] = {face(false), face(true)};
  present_in_turn(state, lists);
  state.counters["commands"] = static_cast<double>(lists[0].size());
}

// Pressing the pad whose chord the screen already shows: only the pad changes.
void BM_PresentOnePadPressedScreenUnchanged(benchmark::State &state) {
  const DrawList lists[2] = {face(false, true), face(true)};
  present_in_turn(state, lists);
}

// The idle face: every frame builds a list equal to the one on the window.
void BM_PresentUnchanged(benchmark::State &state) {
  const DrawList lists[2] = {face(false), face(false)};
  present_in_turn(state, lists);
}

// A decorated window is rendered and sent whole at every present.
void BM_PresentWhole(benchmark::State &state) {
  const DrawList list = face(false);
  const PresentTarget window = target(true);
  for (auto _ : state) present_window_frame(window, list, 1.0);
  release_window_surfaces();
}

// The fingerprints alone, which every present takes of every command even
// when nothing changed.
void BM_StampsOfTheFace(benchmark::State &state) {
  const DrawList list = face(false);
  for (auto _ : state) {
    for (const DrawCommand &c : list) benchmark::DoNotOptimize(command_stamp(c));
  }
  state.counters["commands"] = static_cast<double>(list.size());
}

}  // namespace

BENCHMARK(BM_StampsOfTheFace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentOnePadChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentOnePadPressedScreenUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentWhole)->Unit(benchmark::kMillisecond);
