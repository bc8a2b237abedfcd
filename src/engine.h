// Decoding piano sample files, converting samples between rates, rendering a
// take without the output device and writing it as a WAV file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio.h"

// The sound of a piano note at one rate.
struct StereoSample {
  std::vector<float> left;
  std::vector<float> right;  // as long as left
  double rate = 0.0;         // Hz
};

// Decodes one audio file into a piano note for key. The format is found from
// the content, the file name's extension only helps. Only local regular files
// are read, and only FLAC, MPEG audio (layers I to III), AAC, ALAC, Vorbis,
// PCM and ADPCM, as plain FLAC, MPEG or ADTS streams or inside WAV, AIFF, CAF,
// MP4, Matroska or Ogg; anything else fails. Channel 0 gives left, channel 1
// right (channel 0 again for mono); further channels are dropped. A track
// without a rate is taken as 44100 Hz. Damaged packets are skipped; the file
// ends at the first packet that cannot be read. The error is a short reason
// ("no audio track", "no frames", ...), for tests: callers skip the file.
// The first call bounds every single FFmpeg allocation in the process to
// 176 MiB, so that a header cannot make FFmpeg take gigabytes.
std::expected<PianoSample, std::string> decode_piano_file(const std::filesystem::path &path,
                                                          int32_t key);

// The rates the resampler takes, which are also the rates a piano file may
// have: from telephone sound to the highest rate the sound server runs at.
inline constexpr double kLowestResampleRate = 8000.0;
inline constexpr double kHighestResampleRate = 384000.0;
bool resample_rate_supported(double rate);

// A synchronous FFT resampler for one channel between two whole rates. Input
// comes in chunks of kChunk frames, each split into kSubChunks for the block
// size; output comes whenever a whole block of input has arrived, so a call
// may return nothing. Output is late by delay() frames.
class FftResampler {
 public:
  static constexpr int64_t kChunk = 1024;
  static constexpr int64_t kSubChunks = 2;

  // None when either rate is outside kLowestResampleRate to
  // kHighestResampleRate, which keeps every block within what the transforms
  // can size. Any pair of those rates converts at a like cost per frame.
  static std::optional<FftResampler> create(uint64_t in_rate, uint64_t out_rate);

  FftResampler(FftResampler &&) noexcept;
  FftResampler &operator=(FftResampler &&) noexcept;
  ~FftResampler();

  int64_t fft_in() const;   // input frames per block
  int64_t fft_out() const;  // output frames per block
  int64_t delay() const { return fft_out() / 2; }

  // Takes up to kChunk frames of chunk (a shorter chunk is padded with
  // silence, an empty one flushes a chunk of silence) and appends the output
  // that became ready.
  void process(std::span<const float> chunk, std::vector<float> &out);

  // Forgets all input, as if it were new.
  void reset();

 private:
  struct State;
  explicit FftResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// sample at target, or the sample itself when target is within 0.5 Hz of its
// rate or it has no frames (its rate then stays its own).
StereoSample resample_to_rate(StereoSample sample, double target);

// x converted from one rate to another, exactly ceil(x.size() * to / from)
// frames long; x itself when the resampler cannot be built (a rate outside
// the supported ones, 0 among them). The resampler works on the rates truncated to whole Hz; the length
// uses them in full.
std::vector<float> resample_mono(std::span<const float> x, double from, double to);

// ---------------------------------------------------------------------------
// Offline rendering

// A take's chord ready to render: every list holds one entry per note.
struct RenderChord {
  std::vector<int32_t> notes;     // MIDI notes
  std::vector<double> onsets;     // seconds after the chord's start
  std::vector<double> durations;  // seconds
  double time = 0.0;              // seconds from the take's start
  float gain = 1.0f;
};

// The chords rendered by a private engine instance at rate, over the piano's
// slots at that rate (shared into the instance, never copied):
// ceil(length * rate) frames (none for a negative or NaN length) at the given
// level, the transport never started. Every chord sounds from the first frame
// at or after its time, in time order (equal times in the given order), each
// cutting the one before. Runs on the caller's thread and touches nothing
// shared but the slots' data, which is read only.
StereoSample render_take_with_slots(std::span<const RenderChord> chords, double length,
                                    std::span<const PianoSlot> piano, float gain, double rate);

// A slot of its own over the note's frames at one rate (at most INT32_MAX of
// them), shareable into any number of instances at that rate.
PianoSlot make_piano_slot(int32_t key, const std::vector<float> &left, const std::vector<float> &right);

// The distinct notes the chords play, ascending: the only ones a render needs.
std::vector<int32_t> take_keys(std::span<const RenderChord> chords);

// render_take_with_slots over the samples, at any rate, that the chords play,
// each resampled to rate into a slot of the render's own.
StereoSample render_take_offline(std::span<const RenderChord> chords, double length,
                                 std::vector<PianoSample> samples, float gain, double rate);

// ---------------------------------------------------------------------------
// WAV files

// The rate of every WAV file written: 16-bit stereo PCM at this rate.
inline constexpr double kWavRate = 44100.0;
inline constexpr size_t kWavHeaderBytes = 44;

// A float sample as stored: clamped to [-1, 1], scaled by 32767 and truncated
// (so -1 gives -32767, never -32768); NaN gives 0.
int16_t wav_sample(float value);

// Whether that many stereo frames fit the file's 32-bit size fields.
bool wav_frames_fit(uint64_t frames);

// Creates or truncates path and writes the frames common to both channels.
// False when they would not fit the size fields (nothing is created then) or
// any create, write or close fails; a file failed half-way is left as it is.
bool write_wav(const std::filesystem::path &path, std::span<const float> left,
               std::span<const float> right);
