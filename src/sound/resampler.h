// Converting samples between rates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The sound of a piano note at one rate.
struct StereoSample {
  std::vector<float> left;
  std::vector<float> right;  // as long as left
  double rate = 0.0;         // Hz
};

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
