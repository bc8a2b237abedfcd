#include "sound/output_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "sound/output_buffer.h"
#include "sound/piano_loader.h"
#include "sound/stderr_line.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kNoOutputDevice = "no output device";

// Makes the live instance one at rate unless the present one already runs
// within kSameRateHz of it.
// A piano not yet cached at that rate follows the start on a thread of its
// own: resampling takes a while, and whoever woke the engine (a pad press,
// the window opening) would wait for it.
std::expected<void, std::string> use_instance_at_rate(const std::shared_ptr<AudioShared> &owner, double rate) {
  AudioShared &shared = *owner;
  if (shared.instance.load() != nullptr && !(std::abs(shared.sample_rate.get() - rate) > kSameRateHz)) {
    return {};
  }
  SynthInstance *fresh = synth_create(rate);
  if (fresh == nullptr) return std::unexpected("the sound engine cannot run at " + rate_text(rate) + " Hz");
  const bool cached = prepare_piano_if_cached(shared, fresh, rate);
  auto copy_settings = [&] {
    synth_set_level(fresh, shared.gain.get());
    synth_set_tempo(fresh, shared.bpm.get());
    synth_set_metronome(fresh, shared.metronome.load() ? 1 : 0);
  };
  copy_settings();
  // Raised before the exchange: whoever reads the instance and then the
  // generation never pairs the new instance with the old generation.
  shared.instance_generation.fetch_add(1);
  SynthInstance *old = shared.instance.exchange(fresh);
  shared.sample_rate.set(rate);
  synth_set_live_instance(fresh);
  // A change the main thread made meanwhile went to the old instance only;
  // every later one reaches the new instance by itself.
  copy_settings();
  if (old != nullptr) {
    auto release = spawn_thread("", [old] { destroy_synth_later(old); });
    if (!release) internal_error("the thread that frees a replaced engine cannot start");
    release->detach();
  }
  // Until the loader has published the piano there is nothing to fill in:
  // publishing it, the loader fills the live instance itself.
  const bool have_piano = !shared.piano_samples.empty();
  if (!cached && have_piano) fill_running_instance_later(owner);
  return {};
}

// The fixed size where the device's range holds it, else none (the default).
std::optional<uint32_t> fixed_buffer_frames(const std::optional<BufferSizeRange> &range) {
  if (range && range->min_frames <= kFixedBufferFrames && kFixedBufferFrames <= range->max_frames) {
    return kFixedBufferFrames;
  }
  return std::nullopt;
}

}  // namespace

OutputCallback make_output_callback(uint16_t channels, SynthInstance *engine) {
  return OutputCallback{channels, std::vector<float>(kRenderBlockFrames), std::vector<float>(kRenderBlockFrames),
                        engine};
}

void OutputCallback::operator()(float *samples, size_t count) {
  if (channels == 0) return;
  const size_t frames = count / channels;
  float *out = samples;
  for (size_t done = 0; done < frames;) {
    const auto block = static_cast<int32_t>(std::min<size_t>(frames - done, kRenderBlockFrames));
    render(engine, scratch_left.data(), scratch_right.data(), block);
    for (int32_t i = 0; i < block; ++i) {
      const float left = scratch_left[static_cast<size_t>(i)];
      const float right = scratch_right[static_cast<size_t>(i)];
      if (channels == 1) {
        *out++ = (left + right) * 0.5f;
        continue;
      }
      *out++ = left;
      *out++ = right;
      for (uint16_t c = 2; c < channels; ++c) *out++ = 0.0f;
    }
    done += static_cast<size_t>(block);
  }
}

std::expected<OutputStream, std::string> start_audio_output(const std::shared_ptr<AudioShared> &shared,
                                                            AudioLayer &layer) {
  const std::optional<OutputDevice> device = layer.default_output_device();
  if (!device) return std::unexpected(std::string(kNoOutputDevice));
  const auto config = layer.default_output_config(*device);
  if (!config) return std::unexpected(config.error());
  const double rate = config->sample_rate;
  if (auto ready = use_instance_at_rate(shared, rate); !ready) return std::unexpected(ready.error());
  SynthInstance *engine = shared->instance.load();

  const std::optional<uint32_t> fixed = fixed_buffer_frames(config->buffer_range);
  auto built = layer.build_output_stream(
      *device, *config, fixed, make_output_callback(config->channels, engine),
      [shared](const std::string &text) { on_stream_error(*shared, text); });
  if (!built) return std::unexpected(built.error());
  if (auto played = (*built)->play(); !played) {
    // Dropped first, so that no report of this stream can come after the
    // flag is cleared: it would tear down the next, healthy stream.
    built->reset();
    shared->stream_failed = false;
    return std::unexpected(played.error());
  }

  log_line("[audio] started at " + rate_text(rate) + " Hz, " +
           (fixed ? "Fixed(" + std::to_string(*fixed) + ")" : std::string("Default")));
  shared->stream_running = true;
  return OutputStream{std::move(*built), device->identity};
}

void on_stream_error(AudioShared &shared, const std::string &text) {
  write_stderr("Quaverly: audio error: " + text + "\n");
  shared.stream_failed = true;
}

void destroy_synth_later(SynthInstance *old) {
  std::this_thread::sleep_for(2s);
  synth_destroy(old);
}
