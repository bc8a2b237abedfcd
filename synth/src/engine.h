// The engine's inside: the instance record and the operations that the
// interface functions and the renderer share. Nothing outside synth/ and its
// tests includes this.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "synth.h"

struct SampleSlot {
  std::unique_ptr<int16_t[]> left;
  std::unique_ptr<int16_t[]> right;
  int32_t frames = 0;  // both lists hold max(frames, 1) entries
};

namespace synth_detail {

inline constexpr int32_t kQueueSize = 1024;
inline constexpr int32_t kVoices = 64;
inline constexpr int32_t kScheduled = 4096;
inline constexpr int32_t kSubBlock = 256;
inline constexpr int32_t kPredelayCapacity = 4096;
inline constexpr int32_t kReverbBlock = 512;

enum CommandKind : int32_t {
  kPlayNote = 1,
  kReleaseAll = 2,
  kStartTransport = 3,
  kStopTransport = 4,
  kTableChord = 5,
  kScheduleNote = 6,
  kScheduleReleaseAll = 7,
  kClearScheduled = 8,
};

struct Command {
  int32_t kind;
  int32_t note;
  int32_t id;
  int32_t value;
  double time;
  double duration;
  float gain;
};

// Single-producer single-consumer ring. Counters only grow; the producer
// publishes write with release, the consumer publishes read with release.
struct CommandQueue {
  int32_t kind[kQueueSize];
  int32_t note[kQueueSize];
  int32_t id[kQueueSize];
  int32_t value[kQueueSize];
  double time[kQueueSize];
  double duration[kQueueSize];
  float gain[kQueueSize];
  std::atomic<uint64_t> write;
  std::atomic<uint64_t> read;
};

struct EventQueue {
  int32_t ids[kQueueSize];
  int32_t values[kQueueSize];
  int64_t frames[kQueueSize];
  std::atomic<uint64_t> write;
  std::atomic<uint64_t> read;
};

struct Voice {
  const SampleSlot *slot;  // null when free
  double position;
  double step;
  int32_t delay;
  float gain;
  float envelope;
  float decay;
  int64_t release_frame;
  int64_t end_frame;
  int64_t start_frame;
  int32_t bus;  // 0 piano, 1 click
  int32_t id;
  int32_t value;
};

struct ScheduledEntry {
  int64_t start_frame;
  int32_t note;
  int32_t id;
  int32_t value;
  int32_t release_all;
  float gain;
  double duration;
};

// Uniformly partitioned convolution state. The renderer reads the output and
// writes the input at `position`, then calls reverb_process after the 512th
// frame of a block.
struct Reverb {
  int32_t position;
  float in_left[2 * kReverbBlock];  // previous block, then the block being filled
  float in_right[2 * kReverbBlock];
  float out_left[kReverbBlock];
  float out_right[kReverbBlock];
};

}  // namespace synth_detail

struct SynthInstance {
  double rate;
  std::atomic<SampleSlot *> slots[128];
  double ratio[49];
  SampleSlot *click_high;
  SampleSlot *click_low;
  synth_detail::CommandQueue main_commands;
  synth_detail::CommandQueue midi_commands;
  synth_detail::EventQueue events;
  synth_detail::Voice voices[synth_detail::kVoices];
  synth_detail::ScheduledEntry scheduled[synth_detail::kScheduled];
  int32_t scheduled_count;
  int64_t clock;
  std::atomic<int64_t> published_clock;
  std::atomic<float> level;
  float applied_level;
  std::atomic<float> peak;
  std::atomic<int32_t> active_voices;
  float piano_left[synth_detail::kSubBlock];
  float piano_right[synth_detail::kSubBlock];
  float click_left[synth_detail::kSubBlock];
  float click_right[synth_detail::kSubBlock];
  float predelay_left[synth_detail::kPredelayCapacity];
  float predelay_right[synth_detail::kPredelayCapacity];
  int32_t predelay_length;
  int32_t predelay_index;
  synth_detail::Reverb reverb;
  float env_db;
  float attack;
  float release;
  float makeup;
  std::atomic<double> tempo;
  std::atomic<int32_t> metronome;
  int32_t transport_on;
  double next_beat;
  int64_t beat_counter;
  int32_t count_in_left;
  std::atomic<int64_t> published_beats;
  std::atomic<int64_t> published_next_beat;
  std::atomic<int32_t> published_running;
};

namespace synth_detail {

// Process-wide values that the renderer reads. Inline so that the render
// path refers to no symbol defined elsewhere.
inline std::atomic<uint64_t> chord_table[28];
inline std::atomic<int32_t> option_seventh{0};
inline std::atomic<int32_t> option_ninth{0};
inline std::atomic<int32_t> option_strum{0};
inline std::atomic<SynthInstance *> live_instance{nullptr};

bool queue_push(CommandQueue &q, const Command &c);
void voice_start(SynthInstance &s, int32_t note, float gain, int32_t delay, double duration,
                 int32_t id, int32_t value);
void voices_release_all(SynthInstance &s);
SampleSlot *click_make(double rate, double frequency);

// The compressor's target gain reduction in dB for a stereo-linked peak x.
float compressor_target_db(float x);
// Samples beyond +-1 are bent back by tanh; the rest pass unchanged.
float soft_clip(float x);
// The per-note gain of a chord of count notes, so that fuller chords are not
// louder. Inline: the renderer uses it too.
inline float table_chord_gain(int32_t count) {
  const float thirds = static_cast<float>(count) / 3.0f;
  return 0.7f / std::sqrt(thirds > 1.0f ? thirds : 1.0f);
}

void reverb_init(Reverb &r, double rate);
void reverb_process(Reverb &r);

}  // namespace synth_detail
