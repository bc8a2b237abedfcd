// Cost of building one frame of the face: about 1,100 commands, most of them
// the screen's dots, with every label served from the layout cache.
#include <benchmark/benchmark.h>

#include "display/face.h"
#include "sound/audio_shared.h"

namespace {

void draw_frames(benchmark::State &state, RecordState record) {
  TextContext text = build_font_collection();
  AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent"};
  model.window_active = true;
  model.record_state = record;
  model.recording_started_ms = 0.0;
  model.held_pads = {2};
  DrawState draw_state;
  double now = 1000.0;
  for (auto _ : state) {
    DrawList list;
    draw_frame(model, draw_state, text, now, list);
    benchmark::DoNotOptimize(list.data());
    now += 16.667;
  }
}

void BM_FaceIdle(benchmark::State &state) { draw_frames(state, RecordState::Idle); }
BENCHMARK(BM_FaceIdle);

void BM_FaceRecording(benchmark::State &state) { draw_frames(state, RecordState::Recording); }
BENCHMARK(BM_FaceRecording);

}  // namespace
