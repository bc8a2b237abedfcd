// Where the video export's MPEG-4 file goes: a small sink seam whose product
// implementation is FFmpeg (H.264 through libx264, AAC, the mp4 muxer), and
// how many threads that encoder runs.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

// Times and durations given to a sink are in units of 100 ns.
inline constexpr int64_t kMp4TimeUnitsPerSecond = 10'000'000;

// Where the encoder writes: one H.264 video stream (kVideoWidth x
// kVideoHeight, kVideoFramesPerSecond frames a second) and one AAC stream
// (stereo at kVideoAudioRate). Every call but the destructor and failure()
// reports failure as false; destroying a sink that was opened but not
// finished leaves a partial file.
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
  // Why the first call that gave false failed, in the system's words where
  // the system gave a reason ("No space left on device").
  virtual std::string failure() const = 0;
};

// The processors this process may run on (its affinity, as taskset or a
// container's limit sets it, not the machine's count); 0 when unknown.
// Inline, for the media library, which links no code of the core.
inline unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// The H.264 encoder's threads for `processors` usable processors (0:
// unknown). Its own choice, one and a half a processor, holds some 22 MB
// more a thread at this frame size: 700 MB on 15 processors, which encode
// the take's plain pictures little faster than two.
inline int video_encoder_threads(unsigned processors) {
  return processors == 0 ? 2 : static_cast<int>(std::min(processors, 2u));
}

// Frames the encoder's lookahead thread keeps ready for its encoding
// threads. Its own choice (B-frames + 1, 4 here) holds two frames of 7 MB
// more and is no faster with two threads; the stream is the same either way.
inline constexpr int kVideoEncoderSyncLookahead = 2;

// The media library's sink; why not, when the library cannot be loaded
// (codec_library.h).
std::expected<std::unique_ptr<Mp4Sink>, std::string> make_ffmpeg_mp4_sink();
