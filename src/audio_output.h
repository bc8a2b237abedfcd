// The sound output: the audio output layer (a seam over the sound server),
// the output stream that renders the live engine instance into the default
// device, and the "audio-control" thread that alone opens, rebuilds and
// closes that stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "synth.h"

// ---------------------------------------------------------------------------
// The audio output layer

struct BufferSizeRange {
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
};

// A device's default output configuration.
struct OutputConfig {
  uint32_t sample_rate = 0;  // Hz
  uint16_t channels = 0;
  // The device's channel positions in the layer's own codes, one per channel;
  // a stream built with them goes out unmixed.
  std::vector<int32_t> channel_positions;
  std::optional<BufferSizeRange> buffer_range;  // none: the layer reports none
};

struct OutputDevice {
  std::string name;      // the layer's own name for the device
  std::string identity;  // stable per device; empty when it cannot be read
};

// Called on the layer's device thread with the interleaved buffer to fill and
// its length in samples.
using OutputDataFn = std::move_only_function<void(float *samples, size_t count)>;
// Called on the device thread with the display text of a running stream's error.
using OutputErrorFn = std::move_only_function<void(const std::string &text)>;

// A built stream. Destroying it stops the output and ends its device thread;
// it must not be destroyed on that thread.
class LayerStream {
 public:
  virtual ~LayerStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  // How many times the device found the stream's buffer empty since it was
  // built; read from any thread.
  virtual uint64_t underruns() const = 0;
};

class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  // None when there is no default output device.
  virtual std::optional<OutputDevice> default_output_device() = 0;
  virtual std::expected<OutputConfig, std::string> default_output_config(
      const OutputDevice &device) = 0;
  // 32-bit float samples at the configuration's rate, channel count and
  // positions; fixed_frames asks for that buffer size, none for the default.
  virtual std::expected<std::unique_ptr<LayerStream>, std::string> build_output_stream(
      const OutputDevice &device, const OutputConfig &config,
      std::optional<uint32_t> fixed_frames, OutputDataFn data, OutputErrorFn error) = 0;
};

// The layer over the PulseAudio client library (PulseAudio and PipeWire
// servers alike). Device identities are "pulse:" and the sink's name. Not
// for concurrent use: it lives on the thread that owns the streams.
std::unique_ptr<AudioLayer> make_pulse_layer();

// ---------------------------------------------------------------------------
// The output stream

// The engine renders device buffers in blocks of at most this many frames.
inline constexpr int32_t kRenderBlockFrames = 8192;
// The device buffer asked for wherever the device's range allows it.
inline constexpr uint32_t kFixedBufferFrames = 128;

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

// How far ahead of the sink a stream keeps itself, in frames. It starts at
// `first`; each underrun doubles it, up to `longest`; once kBufferCalm has
// passed without an underrun or a change it halves again, down to `first`.
struct BufferTarget {
  uint32_t first = 0;
  uint32_t longest = 0;
  uint32_t frames = 0;
  std::chrono::steady_clock::time_point changed;  // or the last underrun

  // Each says whether `frames` changed.
  bool underrun(std::chrono::steady_clock::time_point now);
  bool calm(std::chrono::steady_clock::time_point now);
};

inline constexpr std::chrono::seconds kBufferCalm{20};

BufferTarget make_buffer_target(uint32_t first, uint32_t longest, std::chrono::steady_clock::time_point now);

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

// ---------------------------------------------------------------------------
// The supervisor: the body of "audio-control"

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Underruns of the running stream that came close together, logged as one.
struct UnderrunBurst {
  uint64_t underruns = 0;
  std::chrono::steady_clock::time_point last;  // the pass that saw the latest
};

struct Supervisor {
  std::shared_ptr<AudioShared> shared;
  AudioLayer *layer = nullptr;
  // The clock of the once-a-second device check (tests drive their own).
  MonotonicNow monotonic_now;
  std::optional<OutputStream> stream;
  std::string kept_identity;  // of the last stream opened
  std::chrono::steady_clock::time_point last_check;
  uint64_t underruns_seen = 0;  // of the current stream
  std::optional<UnderrunBurst> burst;
};

Supervisor make_supervisor(std::shared_ptr<AudioShared> shared, AudioLayer &layer,
                           MonotonicNow monotonic_now = std::chrono::steady_clock::now);

// One pass of the loop after its wait: a received command, or none when the
// 500 ms deadline passed.
void supervisor_pass(Supervisor &supervisor, std::optional<AudioCommand> command);

// Runs passes until every sender is gone, then drops the stream.
void run_audio_supervisor(Supervisor &supervisor, AudioReceiver &receiver);

// Starts the thread "audio-control" over the PulseAudio layer. It ends once
// every sender of the channel is gone.
// Starts "audio-control"; a thread that cannot start is an internal error.
std::thread spawn_audio_control(AudioReceiver receiver, std::shared_ptr<AudioShared> shared);
