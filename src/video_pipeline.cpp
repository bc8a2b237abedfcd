#include "video_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "crash.h"
#include "platform.h"
#include "render.h"

namespace {

using Buffer = std::vector<uint8_t>;

// The workers' shares of the three channels; the copies made for the
// workers are the only ends left once the threads have started.
std::vector<std::thread> start_frame_workers(size_t count, Sender<VideoFrame> frames, Receiver<FrameJob> jobs,
                                             Receiver<Buffer> buffers, const VideoGammaTable &gamma) {
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto thread = spawn_thread("video-frame", [share = VideoWorkerShare{frames, jobs, buffers, &gamma}]() mutable {
      video_frame_worker(std::move(share));
    });
    if (!thread) internal_error("video-frame: the thread cannot start");
    workers.push_back(std::move(*thread));
  }
  return workers;
}

std::thread start_encoder(const EncoderBody &encoder, Receiver<VideoFrame> frames, Sender<Buffer> buffers,
                          const std::filesystem::path &path, std::span<const float> audio, VideoProgress &progress,
                          uint64_t total_frames, bool &result) {
  auto thread = spawn_thread("video-encoder", [&encoder, frames = std::move(frames), buffers = std::move(buffers),
                                               &path, audio, &progress, total_frames, &result]() mutable {
    {
      const EncoderJob job{
          .receive_frame = [&frames] { return frames.receive(); },
          .return_buffer = [&buffers](Buffer buffer) { buffers.send(std::move(buffer)); },
          .path = path,
          .audio = audio,
          .progress = progress,
          .total_frames = total_frames,
          .audio_frames = audio.size() / 2,
      };
      result = encoder(job);
    }
    // Whatever the body did, the ends go now, before the thread is joined,
    // so that workers waiting on a full frame channel are let go.
    Receiver<VideoFrame> gone_frames = std::move(frames);
    Sender<Buffer> gone_buffers = std::move(buffers);
  });
  if (!thread) internal_error("video-encoder: the thread cannot start");
  return std::move(*thread);
}

// Taking the list by value frees it, and whatever it holds, as soon as it
// has been drawn.
Pixmap rasterise_frame(DrawList list) {
  return render_draw_list(list, 0, 0, kVideoWidth, kVideoHeight, 1.0);
}

void log_render(uint64_t total_frames, double seconds, size_t workers, bool result) {
  char text[160];
  std::snprintf(text, sizeof text, "[video] %llu frames in %.1f s on %zu cores%s",
                static_cast<unsigned long long>(total_frames), seconds, workers, result ? "" : ": failed");
  log_and_print(text);
}

}  // namespace

VideoGammaTable make_video_gamma_table() {
  VideoGammaTable table{};
  for (size_t i = 0; i < table.size(); ++i) {
    const double v = static_cast<double>(i) / 255.0;
    const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    const double value = std::round(std::pow(linear, 0.5099439061703213) * 255.0);
    table[i] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
  }
  return table;
}

void convert_frame_to_nv12(std::span<const uint8_t> rgba, const VideoGammaTable &gamma, std::span<uint8_t> nv12) {
  if (rgba.size() != kVideoRgbaBytes || nv12.size() != kVideoNv12Bytes) internal_error("a video frame of the wrong size");
  constexpr size_t row_bytes = size_t{kVideoWidth} * 4;
  uint8_t *const chroma = nv12.data() + kVideoLumaBytes;
  for (size_t cy = 0; cy < kVideoHeight / 2; ++cy) {
    const uint8_t *top = rgba.data() + 2 * cy * row_bytes;
    const uint8_t *bottom = top + row_bytes;
    uint8_t *luma_top = nv12.data() + 2 * cy * kVideoWidth;
    uint8_t *luma_bottom = luma_top + kVideoWidth;
    uint8_t *pair = chroma + cy * kVideoWidth;
    for (size_t x = 0; x < kVideoWidth; x += 2) {
      int32_t sr = 0, sg = 0, sb = 0;
      auto pixel = [&](const uint8_t *p, uint8_t *luma) {
        const int32_t r = gamma[p[0]], g = gamma[p[1]], b = gamma[p[2]];
        *luma = static_cast<uint8_t>(((11966 * r + 40254 * g + 4064 * b + 32768) >> 16) + 16);
        sr += r;
        sg += g;
        sb += b;
      };
      pixel(top + 4 * x, luma_top + x);
      pixel(top + 4 * x + 4, luma_top + x + 1);
      pixel(bottom + 4 * x, luma_bottom + x);
      pixel(bottom + 4 * x + 4, luma_bottom + x + 1);
      // >> on a negative int is an arithmetic (floor) shift since C++20.
      pair[x] = static_cast<uint8_t>(((-1649 * sr - 5547 * sg + 7196 * sb + 32768) >> 16) + 128);
      pair[x + 1] = static_cast<uint8_t>(((7196 * sr - 6537 * sg - 659 * sb + 32768) >> 16) + 128);
    }
  }
}

void video_frame_worker(VideoWorkerShare share) {
  while (std::optional<FrameJob> job = share.jobs.receive()) {
    const uint64_t index = job->index;
    const Pixmap picture = rasterise_frame(std::move(job->list));
    Buffer nv12 = share.buffers.try_receive().value_or(Buffer{});
    nv12.resize(kVideoNv12Bytes);
    convert_frame_to_nv12(picture.pixels, *share.gamma, nv12);
    if (!share.frames.send(VideoFrame{index, std::move(nv12)})) return;
  }
}

size_t video_worker_count(unsigned processors) {
  if (processors == 0) return 2;
  if (processors <= 2) return 1;
  return std::min<size_t>(processors - 2, 8);
}

size_t video_channel_capacity(size_t workers) { return 2 * workers; }

bool render_take_video(const std::filesystem::path &path, std::span<const float> audio, uint64_t total_frames,
                       const VideoGammaTable &gamma, const VideoFrameSource &frames, VideoProgress &progress,
                       const EncoderBody &encoder, unsigned processors) {
  const auto start = std::chrono::steady_clock::now();
  const size_t workers = video_worker_count(processors);
  const size_t capacity = video_channel_capacity(workers);
  auto [job_sender, job_receiver] = make_channel<FrameJob>(capacity);
  auto [frame_sender, frame_receiver] = make_channel<VideoFrame>(capacity);
  auto [buffer_sender, buffer_receiver] = make_channel<Buffer>(kUnboundedChannel);

  // The moves leave this thread holding the job sender alone, so the workers
  // and the encoder see each other go.
  std::vector<std::thread> pool = start_frame_workers(workers, std::move(frame_sender), std::move(job_receiver),
                                                      std::move(buffer_receiver), gamma);
  bool result = false;
  std::thread writer = start_encoder(encoder, std::move(frame_receiver), std::move(buffer_sender), path, audio,
                                     progress, total_frames, result);
  {
    const Sender<FrameJob> jobs = std::move(job_sender);
    uint64_t index = 0;
    for (uint64_t frame = frames.first_frame; frame < frames.end_frame; ++frame, ++index) {
      const double seconds = static_cast<double>(frame) / kVideoFramesPerSecond;
      if (!jobs.send(FrameJob{index, frames.build(seconds)})) break;
    }
  }
  writer.join();
  for (std::thread &worker : pool) worker.join();

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  log_render(total_frames, elapsed.count(), workers, result);
  return result;
}
