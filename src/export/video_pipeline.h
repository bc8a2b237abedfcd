// The take video's frame pipeline: the calling thread builds every frame's
// draw list in order, a pool of workers rasterises and converts them to NV12
// in whatever order they finish, and one encoder thread puts them back in
// order and writes the file. The scene that draws a frame and the encoder
// that writes the file come in as functions, so this module knows neither.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "codecs/video_format.h"
#include "display/draw.h"
#include "music/video_state.h"

// What an 8-bit channel of the rasterised picture becomes in the video.
using VideoGammaTable = std::array<uint8_t, 256>;

// Each value decoded from sRGB to linear light and raised to 0.5099..., in
// double precision, rounded half away from zero.
VideoGammaTable make_video_gamma_table();

// One frame to rasterise; `index` counts from the render's first frame.
struct FrameJob {
  uint64_t index = 0;
  DrawList list;
};

// One converted frame: kVideoNv12Bytes in NV12 order (1920 rows of 1080 luma
// bytes, then 960 rows of 540 U, V pairs).
struct VideoFrame {
  uint64_t index = 0;
  std::vector<uint8_t> nv12;
};

// Converts a kVideoWidth x kVideoHeight RGBA picture (alpha unused) into
// `nv12` (kVideoNv12Bytes): every channel through `gamma`, then BT.709
// limited range in integers, chroma the average of each 2 x 2 block.
void convert_frame_to_nv12(std::span<const uint8_t> rgba, const VideoGammaTable &gamma, std::span<uint8_t> nv12);

// What one frame worker holds. The receivers are shared by every worker: each
// message goes to exactly one of them.
struct VideoWorkerShare {
  Sender<VideoFrame> frames;
  Receiver<FrameJob> jobs;
  Receiver<std::vector<uint8_t>> buffers;  // written frames' buffers, for reuse
  const VideoGammaTable *gamma = nullptr;
};

// The body of a frame worker: takes jobs until the job channel is closed and
// drained, rasterises each at kVideoWidth x kVideoHeight, converts it into a
// returned buffer when one waits (else a new one) and sends it on. Ends
// without sending when the encoder is gone.
void video_frame_worker(VideoWorkerShare share);

// What the encoder body is given. The channel ends behind the two functions
// belong to the encoder thread and are dropped when the body returns, by
// whatever path, so that the workers notice.
struct EncoderJob {
  // The next frame in the order the workers finish them, waiting while none
  // is ready; nothing once every worker has gone and every frame sent has
  // been received (so, before total_frames have come: a failure).
  std::function<std::optional<VideoFrame>()> receive_frame;
  // Gives a written frame's buffer back to the workers; dropped when none is
  // left to take it.
  std::function<void(std::vector<uint8_t>)> return_buffer;
  std::filesystem::path path;
  std::span<const float> audio;  // interleaved stereo at kVideoAudioRate
  VideoProgress &progress;
  uint64_t total_frames = 0;
  uint64_t audio_frames = 0;  // audio.size() / 2
};

// The encoder thread's body: true when the file was finished.
using EncoderBody = std::function<bool(const EncoderJob &)>;

// Frames first_frame up to (not including) end_frame are built, each by
// `build` for its time, frame number / kVideoFramesPerSecond seconds.
struct VideoFrameSource {
  uint64_t first_frame = 0;
  uint64_t end_frame = 0;
  std::function<DrawList(double seconds)> build;
};

// The frame workers of a render. One keeps well ahead of the encoder: only
// the tiles where a frame differs from the worker's last are drawn, about a
// millisecond a frame, a few times less than the encoder takes for it. Each
// further worker would hold another 8 MB picture and more frames in flight,
// and frames that differ more from its older last one.
inline constexpr size_t kVideoFrameWorkers = 1;

// Messages each bounded channel holds for that many workers.
size_t video_channel_capacity(size_t workers);

// Makes the file at `path`: starts `workers` frame workers and a thread
// running `encoder`, feeds them every frame of `frames`, and returns the
// encoder's result once every thread it started has ended. Logs one line
// either way (to standard error and the log). Blocks the calling thread
// throughout. Leaves the memory the render used to the system.
bool render_take_video(const std::filesystem::path &path, std::span<const float> audio, uint64_t total_frames,
                       const VideoGammaTable &gamma, const VideoFrameSource &frames, VideoProgress &progress,
                       const EncoderBody &encoder, size_t workers = kVideoFrameWorkers);
