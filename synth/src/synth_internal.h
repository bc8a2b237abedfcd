// The engine's inside: the instance record and the operations that the
// interface functions and the renderer share. Nothing outside synth/ and its
// tests includes this.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "kernels.h"
#include "synth.h"

struct SampleSlot {
  // Never written once made; shared by the slots that sample_slot_share
  // makes from this one, and freed with the last of them.
  std::shared_ptr<const int16_t[]> left;
  std::shared_ptr<const int16_t[]> right;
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
  double position;  // played x step
  double step;
  int64_t played;  // frames sounded so far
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

inline constexpr int32_t kFftSize = 2 * kReverbBlock;
// The tail of the response is convolved in blocks of this many frames, each
// block's work spread over the 128-frame ticks of the eight 512-frame blocks
// after it.
inline constexpr int32_t kTailBlock = 4096;
inline constexpr int32_t kTailSlices = kTailBlock / kReverbBlock;
// Where the tail starts in the response: a tail block's result must be ready
// when its first frame is due, 512 + kTailStart frames after the first input
// frame of that block, which is when the seventh block after it completes.
inline constexpr int32_t kTailStart = kTailBlock + (kTailSlices - 1) * kReverbBlock - kReverbBlock;
// The tail works at the ticks between block edges: the edges carry the
// head's work on the completed block, which cannot wait. Of the ticks from a tail block's
// completion to its deadline, these many fall between edges.
inline constexpr int32_t kReverbTick = 128;
inline constexpr int32_t kTicksPerBlock = kReverbBlock / kReverbTick;
inline constexpr int32_t kTailTicks = (kTailSlices - 1) * (kTicksPerBlock - 1);
// Bins of the combined spectrum written by one unit of work.
inline constexpr int32_t kCombineBins = 256;

// A complex transform of size points in split form (real and imaginary parts
// in separate lists), radix 2, decimation in time.
struct FftPlan {
  int32_t size = 0;
  int32_t passes = 0;  // log2(size)
  std::unique_ptr<int32_t[]> reversed;  // bit-reversed indices
  // The pass with butterflies of span h uses entries h - 1 .. 2h - 2:
  // exp(-2 pi i k / 2h) for k = 0 .. h - 1.
  std::unique_ptr<float[]> twiddle_re, twiddle_im;
};

// One partition size of the convolution: uniformly partitioned overlap-save
// over blocks of `block` frames and transforms of 2 x block points. Both
// channels share one complex transform (left real, right imaginary). Spectra
// keep bins 0..block-1 with the real Nyquist bin in bin 0's imaginary slot.
struct ReverbLevel {
  int32_t block = 0;
  int32_t partitions = 0;
  int32_t offset = 0;  // where in the response the first partition starts
  FftPlan fft;
  std::unique_ptr<float[]> impulse_re[2], impulse_im[2];  // partitions x block each
  std::unique_ptr<float[]> input_re[2], input_im[2];      // ring of the last input spectra
  std::unique_ptr<float[]> line[2];    // previous block, then the block being filled (tail only)
  std::unique_ptr<float[]> work_re, work_im;  // 2 x block
  std::unique_ptr<float[]> acc_re[2], acc_im[2];  // block each
  std::unique_ptr<float[]> result[2];  // the output block being played (tail only)
  float dc[2] = {0, 0}, nyquist[2] = {0, 0};
  int32_t ring_index = 0;
  int32_t steps = 0;  // units of work for one block, see reverb.cpp
  int32_t early = 0;  // of those, the ones that need no spectrum of the new block
};

// The convolution with one 512-frame block of latency: the head of the
// response in 512-frame partitions, its older partitions summed at the ticks
// of the block being filled and the rest done when the block is complete;
// the rest of the response in kTailBlock partitions, a slice per tick between
// block edges.
struct Reverb {
  int32_t partitions;  // W: the response's length in 512-frame blocks
  ReverbLevel head, tail;  // tail.partitions is 0 for a short response
  float in_line[2][kFftSize];  // previous block, then the block being filled
  float out_block[2][kReverbBlock];
  int32_t position;
  int32_t head_done;  // the head's units for the block being filled done so far
  int32_t silent_blocks;
  int64_t blocks;  // 512-frame blocks completed
  const Kernels *kernels;
};

void reverb_init(Reverb &r, double rate, const Kernels &kernels = kernels_for_this_cpu());
// Computes the next output block from the block just written.
void reverb_process(Reverb &r);
// The tail's share of work at a tick between block edges.
void reverb_tick(Reverb &r);
// Whether every frame the reverb could give from here on is exactly zero as
// long as its input stays zero: it is skipping and holds no sound in the
// block being filled.
bool reverb_at_rest(const Reverb &r);
// What frames of zero input do to a reverb at rest, without the work.
void reverb_rest(Reverb &r, int32_t frames);
// Takes a level's input line (two lists of 2 x block frames: the previous
// block, then the new one) into its transform, bit-reversed, and moves the
// new block to the front of the line.
void reverb_level_load(ReverbLevel &level, float *line_left, float *line_right);
// Runs work units [from, to) of one block of a level (after its load):
// multiply and accumulate, transform, transform back into out (two lists of
// block frames).
void reverb_level_steps(const Kernels &k, ReverbLevel &level, float *out_left, float *out_right, int32_t from,
                        int32_t to);
// Forward transform of plan.size points in place, unnormalised; the input is
// taken in bit-reversed order.
void fft_forward(const Kernels &k, const FftPlan &plan, float *re, float *im);
// One of the transform's plan.passes - 2 units: 0 does the passes of spans
// 1, 2 and 4, unit u > 0 the pass of span 4 x 2^u.
void fft_unit(const Kernels &k, const FftPlan &plan, float *re, float *im, int32_t unit);
// The half spectra, times 2 x scale, of the two real signals whose transform
// (left + i right) of n points is in re/im: bins 0..n/2-1, the Nyquist bin in
// bin 0's imaginary slot.
void fft_split_spectra(const float *re, const float *im, int32_t n, float scale, float *left_re, float *left_im,
                       float *right_re, float *right_im);
// Fills left and right with the impulse response; returns the frames written.
uint32_t reverb_impulse_make(double rate, float *left, float *right, uint32_t capacity);

// One frame through the reverb: returns the output at the current position
// and writes the input there; a full block is processed at once.
inline void reverb_step(Reverb &r, float in_left, float in_right, float &wet_left, float &wet_right) {
  wet_left = r.out_block[0][r.position];
  wet_right = r.out_block[1][r.position];
  r.in_line[0][kReverbBlock + r.position] = in_left;
  r.in_line[1][kReverbBlock + r.position] = in_right;
  if (++r.position % kReverbTick != 0) return;
  if (r.position == kReverbBlock) {
    reverb_process(r);
    r.position = 0;
  } else {
    reverb_tick(r);
  }
}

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
  const synth_detail::Kernels *kernels;
  // Tests set this to compare the quiet sub-blocks with the full work.
  int32_t never_rest;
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

// synth_create with the given inner loops.
SynthInstance *instance_create(double rate, const Kernels &kernels);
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

}  // namespace synth_detail
