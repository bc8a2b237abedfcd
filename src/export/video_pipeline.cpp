#include "export/video_pipeline.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "display/present.h"
#include "display/render.h"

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

// A worker's picture and the stamps of the list it was last drawn from.
// Frames in a row differ in a few places (a pad's glow, the screen's dots),
// so the next list is drawn only in the tiles where it differs from the
// last, which leaves the picture as drawing the whole list would: the
// window's presents rely on the same. The first list is drawn whole into
// the transparent picture, unless it is empty too.
struct KeptPicture {
  Buffer pixels = Buffer(kVideoRgbaBytes, 0);
  std::vector<CommandStamp> stamps;
};

// Taking the list by value frees it, and whatever it holds, as soon as it
// has been drawn.
void rasterise_frame(DrawList list, KeptPicture &picture) {
  std::vector<CommandStamp> stamps;
  stamps.reserve(list.size());
  for (const DrawCommand &command : list) stamps.push_back(command_stamp(command));
  std::vector<RenderArea> areas;
  if (const auto changed = changed_tiles(picture.stamps, stamps, kVideoWidth, kVideoHeight, 1.0)) {
    for (const DirtyRect &r : *changed) {
      areas.push_back({static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), static_cast<uint16_t>(r.width),
                       static_cast<uint16_t>(r.height)});
    }
  } else {
    areas.push_back({0, 0, kVideoWidth, kVideoHeight});
  }
  std::vector<Rect> bounds;
  bounds.reserve(stamps.size());
  for (const CommandStamp &s : stamps) bounds.push_back(s.bounds);
  render_areas_on_one_thread(list, areas, 1.0, bounds,
                             FrameView{picture.pixels.data(), 0, 0, kVideoWidth, kVideoHeight});
  picture.stamps = std::move(stamps);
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

namespace {

// A pixel's three channels through the table, as one word per channel value:
// the low 32 bits hold the channel's share of the pixel's luma sum, and the
// bits from 32 the channel value itself, red, green and blue each in a field
// of 10 bits, wide enough for the sum over a block's four pixels (1020). So
// a pixel is three lookups and two additions, and a block's channel sums
// are one addition per pixel.
struct Nv12Weights {
  std::array<uint64_t, 256> r{}, g{}, b{};
};

Nv12Weights nv12_weights(const VideoGammaTable &gamma) {
  Nv12Weights w;
  for (size_t i = 0; i < 256; ++i) {
    const uint64_t v = gamma[i];
    w.r[i] = 11966 * v | v << 32;
    w.g[i] = 40254 * v | v << 42;
    w.b[i] = 4064 * v | v << 52;
  }
  return w;
}

}  // namespace

void convert_frame_to_nv12(std::span<const uint8_t> rgba, const VideoGammaTable &gamma, std::span<uint8_t> nv12) {
  if (rgba.size() != kVideoRgbaBytes || nv12.size() != kVideoNv12Bytes) internal_error("a video frame of the wrong size");
  const Nv12Weights w = nv12_weights(gamma);
  constexpr size_t row_bytes = size_t{kVideoWidth} * 4;
  uint8_t *const chroma = nv12.data() + kVideoLumaBytes;
  for (size_t cy = 0; cy < kVideoHeight / 2; ++cy) {
    const uint8_t *top = rgba.data() + 2 * cy * row_bytes;
    const uint8_t *bottom = top + row_bytes;
    uint8_t *luma_top = nv12.data() + 2 * cy * kVideoWidth;
    uint8_t *luma_bottom = luma_top + kVideoWidth;
    uint8_t *pair = chroma + cy * kVideoWidth;
    // Most of a frame is plain fills: a block equal to the one before it
    // converts to the same bytes.
    uint64_t last_top = 0, last_bottom = 0;
    uint8_t out[6] = {};
    bool known = false;
    for (size_t x = 0; x < kVideoWidth; x += 2) {
      uint64_t block_top = 0, block_bottom = 0;
      std::memcpy(&block_top, top + 4 * x, 8);
      std::memcpy(&block_bottom, bottom + 4 * x, 8);
      if (!known || block_top != last_top || block_bottom != last_bottom) {
        uint64_t sums = 0;
        auto pixel = [&](const uint8_t *p) {
          const uint64_t v = w.r[p[0]] + w.g[p[1]] + w.b[p[2]];
          sums += v >> 32;
          return static_cast<uint8_t>(((static_cast<uint32_t>(v) + 32768) >> 16) + 16);
        };
        out[0] = pixel(top + 4 * x);
        out[1] = pixel(top + 4 * x + 4);
        out[2] = pixel(bottom + 4 * x);
        out[3] = pixel(bottom + 4 * x + 4);
        const auto sr = static_cast<int32_t>(sums & 1023), sg = static_cast<int32_t>(sums >> 10 & 1023),
                   sb = static_cast<int32_t>(sums >> 20);
        // >> on a negative int is an arithmetic (floor) shift since C++20.
        out[4] = static_cast<uint8_t>(((-1649 * sr - 5547 * sg + 7196 * sb + 32768) >> 16) + 128);
        out[5] = static_cast<uint8_t>(((7196 * sr - 6537 * sg - 659 * sb + 32768) >> 16) + 128);
        last_top = block_top, last_bottom = block_bottom, known = true;
      }
      luma_top[x] = out[0];
      luma_top[x + 1] = out[1];
      luma_bottom[x] = out[2];
      luma_bottom[x + 1] = out[3];
      pair[x] = out[4];
      pair[x + 1] = out[5];
    }
  }
}

void video_frame_worker(VideoWorkerShare share) {
  KeptPicture picture;
  while (std::optional<FrameJob> job = share.jobs.receive()) {
    const uint64_t index = job->index;
    rasterise_frame(std::move(job->list), picture);
    Buffer nv12 = share.buffers.try_receive().value_or(Buffer{});
    nv12.resize(kVideoNv12Bytes);
    convert_frame_to_nv12(picture.pixels, *share.gamma, nv12);
    if (!share.frames.send(VideoFrame{index, std::move(nv12)})) return;
  }
}

size_t video_channel_capacity(size_t workers) { return 2 * workers; }

bool render_take_video(const std::filesystem::path &path, std::span<const float> audio, uint64_t total_frames,
                       const VideoGammaTable &gamma, const VideoFrameSource &frames, VideoProgress &progress,
                       const EncoderBody &encoder, size_t workers) {
  const auto start = std::chrono::steady_clock::now();
  if (workers == 0) internal_error("a video render without a frame worker");
  // Pictures, frames and the encoder's buffers are megabytes each. By
  // default the allocator raises its threshold for mapping a block on its
  // own to the size of the last such block freed, and from then on takes
  // blocks of that size from per-thread arenas, whose tops it keeps when
  // the thread has gone (malloc_trim does not shrink them): after an export
  // the program would hold a hundred megabytes it no longer uses. A fixed
  // threshold keeps every block of a megabyte or more mapped on its own, so
  // that freeing it gives it back, and arenas give back what lies free at
  // their tops past a megabyte. For the whole process, from the first export
  // on.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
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
  // What smaller blocks the threads freed into the arenas goes back too.
  malloc_trim(0);

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  log_render(total_frames, elapsed.count(), workers, result);
  return result;
}
