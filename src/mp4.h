// The video export's MPEG-4 file: the encoder thread's body, which puts the
// frames the workers deliver in any order back into frame order, keeps the
// audio one second ahead of the video and reports progress, over a small
// sink seam whose product implementation is FFmpeg (H.264 through libx264,
// AAC, the mp4 muxer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// Times and durations given to a sink are in units of 100 ns.
inline constexpr int64_t kMp4TimeUnitsPerSecond = 10'000'000;
inline constexpr uint32_t kMp4Width = 1080;
inline constexpr uint32_t kMp4Height = 1920;
inline constexpr uint32_t kMp4FrameRate = 30;
inline constexpr uint32_t kMp4AudioRate = 48000;
// A full-resolution luma plane followed by the interleaved half-resolution
// chroma plane, each row exactly kMp4Width bytes.
inline constexpr size_t kNv12FrameBytes = size_t{kMp4Width} * kMp4Height * 3 / 2;

// One finished frame as a worker delivers it: its position from 0 and its
// kNv12FrameBytes NV12 bytes.
struct VideoFrameIn {
  uint64_t index = 0;
  std::vector<uint8_t> nv12;
};

// Where the encoder writes: one H.264 video stream (kMp4Width x kMp4Height,
// kMp4FrameRate frames a second) and one AAC stream (stereo at
// kMp4AudioRate). Every call but the destructor reports failure as false;
// destroying a sink that was opened but not finished leaves a partial file.
class Mp4Sink {
 public:
  virtual ~Mp4Sink() = default;
  // Creates the file anew at path (an existing file there is removed first)
  // and readies both streams for writing.
  virtual bool open(const std::filesystem::path &path) = 0;
  // Frames come in index order, without gaps, starting at 0.
  virtual bool write_video(uint64_t index, int64_t time, int64_t duration,
                           std::span<const uint8_t> nv12) = 0;
  // Interleaved 16-bit stereo (left, then right), each block starting where
  // the previous one ended.
  virtual bool write_audio(int64_t time, int64_t duration, std::span<const int16_t> samples) = 0;
  // Encodes what is still buffered and completes the file; true only when
  // the file is complete.
  virtual bool finish() = 0;
};

std::unique_ptr<Mp4Sink> make_ffmpeg_mp4_sink();

// What the encoder thread is given. The callbacks stand for the two channel
// ends the encoder owns: receive_frame waits for the next delivered frame
// and gives none once the frame channel is closed and drained;
// return_buffer hands a written frame's bytes back for the workers to reuse.
// The path, the audio and the progress counter are borrowed for the call.
struct EncoderInput {
  std::function<std::optional<VideoFrameIn>()> receive_frame;
  std::function<void(std::vector<uint8_t>)> return_buffer;
  std::filesystem::path path;
  // Interleaved f32 stereo at kMp4AudioRate; at least 2 x audio_frames values.
  std::span<const float> audio;
  // Per mille of the frames written, 0..1000; only relaxed stores.
  std::atomic<uint32_t> &progress;
  uint64_t total_frames = 0;
  uint64_t audio_frames = 0;
};

// Writes the whole file through sink: before frame n goes in, the audio up
// to min(audio_frames, a(n)) frames is in the file, where a(n) is
// (n / 30 + 1) x 48000 computed in double and truncated. True only when the
// sink finished the file. When this returns, on any path, neither callback
// is called again, so the caller drops the channel ends and the workers
// notice; a failed frame or audio write returns at once.
bool encode_take_mp4(const EncoderInput &in, Mp4Sink &sink);

// The encoder thread's body: encode_take_mp4 into an FFmpeg sink.
bool video_writer_thread(const EncoderInput &in);
