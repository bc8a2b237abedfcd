// Decoding piano sample files and converting samples between rates.
#pragma once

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
std::expected<PianoSample, std::string> decode_piano_file(const std::filesystem::path &path,
                                                          int32_t key);

// A synchronous FFT resampler for one channel between two whole rates. Input
// comes in chunks of kChunk frames, each split into kSubChunks for the block
// size; output comes whenever a whole block of input has arrived, so a call
// may return nothing. Output is late by delay() frames.
class FftResampler {
 public:
  static constexpr int64_t kChunk = 1024;
  static constexpr int64_t kSubChunks = 2;

  // None when either rate is 0 or a block is too long for the transforms
  // (more than INT_MAX / 2 frames).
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

 private:
  struct State;
  explicit FftResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// sample at target, or the sample itself when target is within 0.5 Hz of its
// rate or it has no frames (its rate then stays its own).
StereoSample resample_to_rate(StereoSample sample, double target);

// x converted from one rate to another, exactly ceil(x.size() * to / from)
// frames long; x itself when a rate truncates to 0 or the resampler cannot be
// built. The resampler works on the rates truncated to whole Hz; the length
// uses them in full.
std::vector<float> resample_mono(std::span<const float> x, double from, double to);
