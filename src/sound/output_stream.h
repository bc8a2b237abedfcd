// The output stream: opens the default device with the live engine instance
// at the device's rate and renders that instance into the device's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sound/audio_shared.h"
#include "sound/output_layer.h"
#include "synth.h"

// The engine renders device buffers in blocks of at most this many frames.
inline constexpr int32_t kRenderBlockFrames = 8192;

using RenderFn = void (*)(SynthInstance *instance, float *left, float *right, int32_t frames);

// The data callback's state, owned by the stream. Calling it allocates
// nothing, takes no lock and reads nothing shared but the engine instance.
struct OutputCallback {
  uint16_t channels = 0;
  std::vector<float> scratch_left;   // kRenderBlockFrames each
  std::vector<float> scratch_right;
  SynthInstance *engine = nullptr;  // the same for the stream's whole life
  RenderFn render = synth_render;   // replaced by tests only

  // Fills whole frames of the interleaved buffer: channel 1 gets the average
  // of left and right on a mono device, otherwise channels 1 and 2 get left
  // and right and every further channel silence.
  void operator()(float *samples, size_t count);
};

OutputCallback make_output_callback(uint16_t channels, SynthInstance *engine);

// The value of a successful start; dropping it stops the output.
struct OutputStream {
  std::unique_ptr<LayerStream> stream;
  std::string identity;  // the default device's identity when it was opened
};

// Opens the default output device with an engine instance at its rate (a new
// one only when the rate moved by more than 0.5 Hz; the replaced one is
// destroyed 2 s later) and sets stream_running once the stream plays. Only
// "audio-control" calls it.
std::expected<OutputStream, std::string> start_audio_output(
    const std::shared_ptr<AudioShared> &shared, AudioLayer &layer);

// The running stream's error report: a line on standard error and
// stream_failed, for the supervisor to rebuild the stream.
void on_stream_error(AudioShared &shared, const std::string &text);

// Destroys a replaced instance after 2 s, when no thread that loaded the old
// pointer just before the exchange can still be pushing into it.
void destroy_synth_later(SynthInstance *old);
