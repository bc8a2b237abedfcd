#include "export/video_pipeline.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display/render.h"
#include "display/text.h"
#include "export/video_job.h"
#include "export/video_scene.h"
#include "support/log_support.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const ::testing::Environment *const log_folder = ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// Runs `body` on a thread of its own and gives its result; a body still
// running after a bound far beyond any real run is a hang, which ends the
// test program rather than the whole test run.
template <class F>
auto within_bound(F body) {
  std::packaged_task<decltype(body())()> task(std::move(body));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "the video pipeline hung\n");
    std::_Exit(1);
  }
  runner.join();
  return result.get();
}

// Threads of this process whose name starts with "video-".
size_t video_threads_alive() {
  size_t alive = 0;
  DIR *tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent *entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("video-")) ++alive;
  }
  ::closedir(tasks);
  return alive;
}

DrawList solid_list(uint32_t colour) {
  DrawList list;
  list.push_back(Fill{rect_path(0, 0, kVideoWidth, kVideoHeight), {}, to_rgba(colour), FillRule::NonZero});
  return list;
}

// Frame k is a uniform grey of level 20 k: every frame's luma is its own and
// grows with its index.
DrawList grey_frame(uint64_t index) {
  const uint32_t level = static_cast<uint32_t>(20 * index);
  return solid_list(level << 16 | level << 8 | level);
}

uint64_t frame_number(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 30.0)); }

bool uniform_luma(const std::vector<uint8_t> &nv12) {
  for (size_t i = 1; i < kVideoLumaBytes; ++i) {
    if (nv12[i] != nv12[0]) return false;
  }
  return true;
}

// What a fake encoder saw.
struct EncoderRecord {
  size_t calls = 0;
  uint64_t total_frames = 0;
  uint64_t audio_frames = 0;
  std::filesystem::path path;
  std::vector<uint64_t> arrivals;  // indices as received
  struct Written {
    uint64_t index;
    uint8_t luma;
    bool uniform;
    size_t bytes;
  };
  std::vector<Written> written;  // in the order the reorder let them out
  std::vector<uint32_t> progress;
};

// Lets the one waiting go on once the encoder has received a given frame.
class ArrivalGate {
 public:
  void arrived(uint64_t index) {
    const std::lock_guard lock(mutex_);
    seen_.insert(index);
    changed_.notify_all();
  }
  bool wait_for_frame(uint64_t index) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return seen_.contains(index); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint64_t> seen_;
};

// The encoder's side of the pipeline as the real one does it: frames parked
// until their turn, written in index order, buffers handed back, progress
// stored. Fails when the frames stop before the last one.
bool reordering_encoder(const EncoderJob &job, EncoderRecord &record, ArrivalGate *gate = nullptr) {
  ++record.calls;
  record.total_frames = job.total_frames;
  record.audio_frames = job.audio_frames;
  record.path = job.path;
  std::map<uint64_t, VideoFrame> pending;
  for (uint64_t next = 0; next < job.total_frames;) {
    if (auto it = pending.find(next); it != pending.end()) {
      const std::vector<uint8_t> &nv12 = it->second.nv12;
      record.written.push_back({next, nv12[0], uniform_luma(nv12), nv12.size()});
      job.return_buffer(std::move(it->second.nv12));
      pending.erase(it);
      ++next;
      job.progress.store(static_cast<uint32_t>(next * 1000 / job.total_frames), std::memory_order_relaxed);
      record.progress.push_back(job.progress.load(std::memory_order_relaxed));
      continue;
    }
    std::optional<VideoFrame> frame = job.receive_frame();
    if (!frame) return false;
    record.arrivals.push_back(frame->index);
    if (gate) gate->arrived(frame->index);
    pending.emplace(frame->index, std::move(*frame));
  }
  return true;
}

// Whether `line` is the render's log line for these figures, with a time of
// whole seconds and one decimal.
bool is_render_line(const std::string &line, uint64_t frames, size_t cores, bool failed) {
  const std::string head = "[video] " + std::to_string(frames) + " frames in ";
  const std::string tail = " s on " + std::to_string(cores) + " cores" + (failed ? ": failed" : "");
  if (line.size() < head.size() + tail.size() + 3 || !line.starts_with(head) || !line.ends_with(tail)) return false;
  const std::string seconds = line.substr(head.size(), line.size() - head.size() - tail.size());
  const size_t point = seconds.find('.');
  auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
  return point != seconds.npos && digits(seconds.substr(0, point)) && seconds.size() == point + 2 &&
         digits(seconds.substr(point + 1));
}

// FNV-1a over the bytes.
uint64_t digest(std::span<const uint8_t> bytes, uint64_t h = 1469598103934665603ull) {
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The frame as the Part converts it, pixel by pixel, with nothing kept
// from one block to the next.
std::vector<uint8_t> nv12_by_the_formula(std::span<const uint8_t> rgba, const VideoGammaTable &gamma) {
  std::vector<uint8_t> out(kVideoNv12Bytes);
  for (uint32_t cy = 0; cy < kVideoHeight / 2; ++cy) {
    for (uint32_t cx = 0; cx < kVideoWidth / 2; ++cx) {
      int32_t sr = 0, sg = 0, sb = 0;
      for (uint32_t dy = 0; dy < 2; ++dy) {
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const size_t x = 2 * cx + dx, y = 2 * cy + dy, at = (y * kVideoWidth + x) * 4;
          const int32_t r = gamma[rgba[at]], g = gamma[rgba[at + 1]], b = gamma[rgba[at + 2]];
          out[y * kVideoWidth + x] = static_cast<uint8_t>(((11966 * r + 40254 * g + 4064 * b + 32768) >> 16) + 16);
          sr += r, sg += g, sb += b;
        }
      }
      const size_t at = kVideoLumaBytes + size_t{cy} * kVideoWidth + 2 * size_t{cx};
      out[at] = static_cast<uint8_t>(((-1649 * sr - 5547 * sg + 7196 * sb + 32768) >> 16) + 128);
      out[at + 1] = static_cast<uint8_t>(((7196 * sr - 6537 * sg - 659 * sb + 32768) >> 16) + 128);
    }
  }
  return out;
}

TEST(VideoGammaTable, TellingRows) {
  const VideoGammaTable table = make_video_gamma_table();
  const std::pair<int, int> rows[] = {{0, 0},    {1, 4},     {2, 6},     {10, 13},   {64, 56},
                                      {105, 94}, {128, 117}, {192, 184}, {254, 254}, {255, 255}};
  for (const auto &[in, out] : rows) EXPECT_EQ(table[in], out) << "row " << in;
  for (size_t i = 1; i < table.size(); ++i) EXPECT_GE(table[i], table[i - 1]) << "row " << i;
}

struct PixelCheck {
  uint32_t x, y;
  uint8_t luma;
};
struct BlockCheck {
  uint32_t cx, cy;
  uint8_t u, v;
};
struct Nv12Case {
  const char *what;
  std::optional<std::array<uint8_t, 3>> everywhere;  // the whole picture one colour
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::array<uint8_t, 3>>> pixels;  // on black
  std::vector<PixelCheck> luma;
  std::vector<BlockCheck> chroma;
  bool uniform = false;  // every luma byte and every chroma pair as checked at the origin
};

TEST(VideoNv12, ConvertsThroughTheTableWithTheLimitedRangeMatrix) {
  const VideoGammaTable gamma = make_video_gamma_table();
  const uint32_t last_x = kVideoWidth - 1, last_y = kVideoHeight - 1;
  const std::vector<Nv12Case> cases = {
      {"black", std::array<uint8_t, 3>{0, 0, 0}, {}, {{0, 0, 16}}, {{0, 0, 128, 128}}, true},
      {"white", std::array<uint8_t, 3>{255, 255, 255}, {}, {{0, 0, 235}}, {{0, 0, 128, 128}}, true},
      {"red", std::array<uint8_t, 3>{255, 0, 0}, {}, {{0, 0, 63}}, {{0, 0, 102, 240}}, true},
      {"green", std::array<uint8_t, 3>{0, 255, 0}, {}, {{0, 0, 173}}, {{0, 0, 42, 26}}, true},
      {"blue", std::array<uint8_t, 3>{0, 0, 255}, {}, {{0, 0, 32}}, {{0, 0, 240, 118}}, true},
      {"grey 128", std::array<uint8_t, 3>{128, 128, 128}, {}, {{0, 0, 116}}, {{0, 0, 128, 128}}, true},
      // Tells -6537 from -6536 (V would be 91).
      {"green 105", std::array<uint8_t, 3>{0, 105, 0}, {}, {{0, 0, 74}}, {{0, 0, 96, 90}}, true},
      {"red and blue checker",
       std::nullopt,
       {{{0, 0}, {255, 0, 0}}, {{1, 0}, {0, 0, 255}}, {{0, 1}, {0, 0, 255}}, {{1, 1}, {255, 0, 0}}},
       {{0, 0, 63}, {1, 0, 32}, {0, 1, 32}, {1, 1, 63}, {2, 0, 16}, {0, 2, 16}},
       {{0, 0, 171, 179}, {1, 0, 128, 128}, {0, 1, 128, 128}}},
      {"the last pixel",
       std::nullopt,
       {{{last_x, last_y}, {255, 128, 0}}},
       {{last_x, last_y, 134}, {last_x - 1, last_y, 16}, {last_x, last_y - 1, 16}},
       {{last_x / 2, last_y / 2, 112, 144}, {last_x / 2 - 1, last_y / 2, 128, 128}}},
  };
  std::vector<uint8_t> rgba(kVideoRgbaBytes);
  std::vector<uint8_t> nv12(kVideoNv12Bytes, 0xEE);
  for (const Nv12Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::array<uint8_t, 3> base = c.everywhere.value_or(std::array<uint8_t, 3>{0, 0, 0});
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = base[0], rgba[i + 1] = base[1], rgba[i + 2] = base[2], rgba[i + 3] = 255;
    }
    for (const auto &[at, colour] : c.pixels) {
      const size_t i = (size_t{at.second} * kVideoWidth + at.first) * 4;
      rgba[i] = colour[0], rgba[i + 1] = colour[1], rgba[i + 2] = colour[2];
    }
    convert_frame_to_nv12(rgba, gamma, nv12);
    for (const PixelCheck &p : c.luma) {
      EXPECT_EQ(nv12[size_t{p.y} * kVideoWidth + p.x], p.luma) << "luma of " << p.x << ", " << p.y;
    }
    for (const BlockCheck &b : c.chroma) {
      const size_t at = kVideoLumaBytes + size_t{b.cy} * kVideoWidth + 2 * size_t{b.cx};
      EXPECT_EQ(nv12[at], b.u) << "U of block " << b.cx << ", " << b.cy;
      EXPECT_EQ(nv12[at + 1], b.v) << "V of block " << b.cx << ", " << b.cy;
    }
    if (c.uniform) {
      size_t odd = 0;
      for (size_t i = 0; i < kVideoLumaBytes; ++i) odd += nv12[i] != nv12[0];
      for (size_t i = kVideoLumaBytes; i < kVideoNv12Bytes; i += 2) {
        odd += nv12[i] != nv12[kVideoLumaBytes] || nv12[i + 1] != nv12[kVideoLumaBytes + 1];
      }
      EXPECT_EQ(odd, 0u);
    }
  }
}

// Every channel value through every weight, in blocks that repeat the one
// before them, or differ from it in one pixel of either row or only in the
// unused alpha: the bytes the formula gives.
TEST(VideoNv12, AnyPictureConvertsAsByTheFormula) {
  const VideoGammaTable gamma = make_video_gamma_table();
  std::mt19937 random(12345);
  std::vector<uint8_t> rgba(kVideoRgbaBytes);
  for (uint8_t &v : rgba) v = static_cast<uint8_t>(random());
  // Runs of equal blocks, each changed from its predecessor in one place.
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 8; x < kVideoWidth; ++x) {
      std::memcpy(&rgba[(y * kVideoWidth + x) * 4], &rgba[(y * kVideoWidth + x - 2) * 4], 4);
    }
  }
  for (uint32_t y = 0; y < 64; y += 2) {
    const uint32_t x = 16 + 6 * y;
    const uint32_t row = y + (y / 2) % 2;  // the top row of the block, or its bottom one
    rgba[(row * kVideoWidth + x + (y / 4) % 2) * 4 + (y / 2) % 3] ^= 0x55;
    rgba[(y * kVideoWidth + x + 40) * 4 + 3] ^= 0xFF;  // alpha only
  }
  std::vector<uint8_t> nv12(kVideoNv12Bytes, 0xEE);
  convert_frame_to_nv12(rgba, gamma, nv12);
  const std::vector<uint8_t> expected = nv12_by_the_formula(rgba, gamma);
  size_t differing = 0, first = nv12.size();
  for (size_t i = 0; i < nv12.size(); ++i) {
    if (nv12[i] == expected[i]) continue;
    ++differing;
    first = std::min(first, i);
  }
  EXPECT_EQ(differing, 0u) << "first at byte " << first;
}

TEST(VideoPipeline, ChannelsHoldTwoMessagesPerWorker) {
  EXPECT_EQ(video_channel_capacity(kVideoFrameWorkers), 2 * kVideoFrameWorkers);
  EXPECT_EQ(video_channel_capacity(1), 2u);
  EXPECT_EQ(video_channel_capacity(6), 12u);
}

// A worker on its own, fed by hand.
struct WorkerRig {
  WorkerRig() : WorkerRig(make_channel<FrameJob>(8), make_channel<VideoFrame>(8), make_channel<std::vector<uint8_t>>(8)) {}
  WorkerRig(std::pair<Sender<FrameJob>, Receiver<FrameJob>> j, std::pair<Sender<VideoFrame>, Receiver<VideoFrame>> f,
            std::pair<Sender<std::vector<uint8_t>>, Receiver<std::vector<uint8_t>>> b)
      : jobs(std::move(j.first)),
        frames(std::move(f.second)),
        buffers(std::move(b.first)),
        share{std::move(f.first), std::move(j.second), std::move(b.second), &gamma} {}

  VideoGammaTable gamma = make_video_gamma_table();
  Sender<FrameJob> jobs;
  Receiver<VideoFrame> frames;
  Sender<std::vector<uint8_t>> buffers;
  VideoWorkerShare share;
};

TEST(VideoPipeline, WorkerReusesAReturnedBufferCutOrExtendedToOneFrame) {
  WorkerRig rig;
  std::vector<uint8_t> longer(kVideoNv12Bytes + 4096, 0xAB);
  const uint8_t *const longer_bytes = longer.data();
  ASSERT_TRUE(rig.buffers.send(std::move(longer)));
  ASSERT_TRUE(rig.buffers.send(std::vector<uint8_t>(100, 0xAB)));
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.jobs.send(FrameJob{i, solid_list(0xFF0000)}));
  { const Sender<FrameJob> closed = std::move(rig.jobs); }
  within_bound([&] {
    video_frame_worker(std::move(rig.share));
    return true;
  });
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::optional<VideoFrame> frame = rig.frames.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->index, i);
    ASSERT_EQ(frame->nv12.size(), kVideoNv12Bytes);
    if (i == 0) {
      EXPECT_EQ(frame->nv12.data(), longer_bytes);
    }
    EXPECT_TRUE(uniform_luma(frame->nv12));
    EXPECT_EQ(frame->nv12[0], 63);
    EXPECT_EQ(frame->nv12[kVideoNv12Bytes - 2], 102);
    EXPECT_EQ(frame->nv12[kVideoNv12Bytes - 1], 240);
  }
  EXPECT_FALSE(rig.frames.receive());
}

TEST(VideoPipeline, WorkerWaitingToSendEndsWhenTheEncoderGoes) {
  WorkerRig rig(make_channel<FrameJob>(8), make_channel<VideoFrame>(1), make_channel<std::vector<uint8_t>>(8));
  // The frame channel is full before the worker starts, and the job sender
  // stays open with more work queued: only the lost encoder can end it.
  ASSERT_TRUE(Sender<VideoFrame>(rig.share.frames).send(VideoFrame{99, {}}));
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.jobs.send(FrameJob{i, {}}));
  auto worker = std::async(std::launch::async, [share = std::move(rig.share)]() mutable {
    video_frame_worker(std::move(share));
  });
  { const Receiver<VideoFrame> encoder_gone = std::move(rig.frames); }
  EXPECT_EQ(worker.wait_for(60s), std::future_status::ready);
}

TEST(VideoPipeline, FramesFinishedOutOfOrderReachTheEncoderInFull) {
  // Two workers; the one holding frame 0 is held up until frame 1 has
  // reached the encoder, through an image whose release waits for it.
  ArrivalGate gate;
  std::atomic<bool> gate_timed_out{false};
  auto gated_image = [&] {
    std::shared_ptr<const RgbaImage> image = make_image(1, 1, {255, 255, 255, 255});
    return std::shared_ptr<const RgbaImage>(image.get(), [&, image](const RgbaImage *) {
      if (!gate.wait_for_frame(1)) gate_timed_out = true;
    });
  };
  const VideoFrameSource source{0, 8, [&](double seconds) {
                                  const uint64_t index = frame_number(seconds);
                                  DrawList list = grey_frame(index);
                                  if (index == 0) list.push_back(Image{gated_image(), 1.0f, 0, Rect{1079, 1919, 1080, 1920}, {}});
                                  return list;
                                }};
  EncoderRecord record;
  VideoProgress progress;
  const std::vector<float> audio(2 * 48000 * 2, 0.25f);
  const VideoGammaTable gamma = make_video_gamma_table();
  const bool made = within_bound([&] {
    return render_take_video("/somewhere/take.mp4", audio, 8, gamma, source, progress,
                             [&](const EncoderJob &job) { return reordering_encoder(job, record, &gate); }, 2);
  });
  EXPECT_TRUE(made);
  EXPECT_FALSE(gate_timed_out);
  ASSERT_EQ(record.arrivals.size(), 8u);
  EXPECT_NE(record.arrivals.front(), 0u) << "frame 0 was held back, so it cannot have come first";
  ASSERT_EQ(record.written.size(), 8u);
  for (size_t i = 0; i < record.written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record.written[i].index, i);
    EXPECT_EQ(record.written[i].bytes, kVideoNv12Bytes);
    // Frame 0 holds the white image pixel in its corner; the others are uniform.
    EXPECT_EQ(record.written[i].uniform, i > 0);
    if (i > 0) {
      EXPECT_GT(record.written[i].luma, record.written[i - 1].luma);
    }
  }
  EXPECT_EQ(record.progress.back(), 1000u);
  EXPECT_EQ(progress.load(), 1000u);
  EXPECT_EQ(record.total_frames, 8u);
  EXPECT_EQ(record.audio_frames, 2u * 48000);
  EXPECT_EQ(record.path, "/somewhere/take.mp4");
  EXPECT_EQ(video_threads_alive(), 0u);
  EXPECT_TRUE(is_render_line(log_support::last_log_line(), 8, 2, false)) << log_support::last_log_line();
}

TEST(VideoPipeline, AFailingEncoderEndsTheRenderWithEveryThreadJoined) {
  struct Case {
    const char *what;
    size_t workers;
    size_t frames_before_failing;
  };
  const Case cases[] = {{"fails at once, one worker", 1, 0},
                        {"fails at once, eight workers", 8, 0},
                        {"fails after the first frame, two workers", 2, 1}};
  const VideoGammaTable gamma = make_video_gamma_table();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<uint64_t> built{0};
    const VideoFrameSource source{0, 1000, [&](double seconds) {
                                    ++built;
                                    return grey_frame(frame_number(seconds) % 12);
                                  }};
    VideoProgress progress;
    const bool made = within_bound([&] {
      return render_take_video("/somewhere/take.mp4", {}, 1000, gamma, source, progress,
                               [&](const EncoderJob &job) {
                                 for (size_t i = 0; i < c.frames_before_failing; ++i) {
                                   if (!job.receive_frame()) break;
                                 }
                                 return false;
                               },
                               c.workers);
    });
    EXPECT_FALSE(made);
    // What the channels and the workers hold bounds the frames built after
    // the encoder went: far fewer than the whole render.
    EXPECT_LE(built.load(), c.frames_before_failing + 6 * c.workers + 2);
    EXPECT_EQ(video_threads_alive(), 0u);
    EXPECT_TRUE(is_render_line(log_support::last_log_line(), 1000, c.workers, true))
        << log_support::last_log_line();
  }
}

TEST(VideoPipeline, ZeroFramesStillRunTheEncoder) {
  size_t built = 0;
  const VideoFrameSource source{0, 0, [&](double) {
                                  ++built;
                                  return DrawList{};
                                }};
  EncoderRecord record;
  std::optional<VideoFrame> after_the_end{VideoFrame{}};
  VideoProgress progress;
  const std::vector<float> audio(2 * 1000, 0.5f);
  const VideoGammaTable gamma = make_video_gamma_table();
  const bool made = within_bound([&] {
    return render_take_video("/somewhere/take.mp4", audio, 0, gamma, source, progress,
                             [&](const EncoderJob &job) {
                               // With no job at all, every worker ends and the frame channel closes.
                               after_the_end = job.receive_frame();
                               return reordering_encoder(job, record);
                             },
                             6);
  });
  EXPECT_TRUE(made);
  EXPECT_EQ(built, 0u);
  EXPECT_EQ(record.calls, 1u);
  EXPECT_EQ(record.total_frames, 0u);
  EXPECT_EQ(record.audio_frames, 1000u);
  EXPECT_FALSE(after_the_end);
  EXPECT_TRUE(is_render_line(log_support::last_log_line(), 0, 6, false)) << log_support::last_log_line();
}

TEST(VideoPipeline, OneWorkerHasRoomForTwoFramesPerChannel) {
  // With nothing received yet, one worker and channels of two let the
  // producer build exactly six frames: two queued jobs, the worker's job,
  // two queued frames and the job waiting to be queued. The seventh can only
  // be built once the encoder has taken a frame.
  std::atomic<uint64_t> built{0};
  std::atomic<uint64_t> receives_begun{0};
  std::vector<uint64_t> receives_when_built;
  const VideoFrameSource source{0, 10, [&](double seconds) {
                                  receives_when_built.push_back(receives_begun.load());
                                  ++built;
                                  return grey_frame(frame_number(seconds));
                                }};
  EncoderRecord record;
  VideoProgress progress;
  bool six_built = false;
  const VideoGammaTable gamma = make_video_gamma_table();
  const bool made = within_bound([&] {
    return render_take_video("/somewhere/take.mp4", {}, 10, gamma, source, progress,
                             [&](const EncoderJob &job) {
                               six_built = test_support::eventually([&] { return built.load() >= 6; });
                               EncoderJob counted = job;
                               counted.receive_frame = [&] {
                                 ++receives_begun;
                                 return job.receive_frame();
                               };
                               return reordering_encoder(counted, record);
                             },
                             1);
  });
  EXPECT_TRUE(made);
  EXPECT_TRUE(six_built);
  ASSERT_EQ(receives_when_built.size(), 10u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(receives_when_built[i], 0u) << "frame " << i;
  EXPECT_GE(receives_when_built[6], 1u);
  ASSERT_EQ(record.written.size(), 10u);
  EXPECT_TRUE(is_render_line(log_support::last_log_line(), 10, 1, false)) << log_support::last_log_line();
}

// A worker draws each frame only where it differs from the last one it
// drew; what it sends is still what drawing the frame whole gives: after a
// frame of other commands, after an empty one, and back.
TEST(VideoPipeline, AWorkerSendsEachFrameAsDrawnWhole) {
  auto scene = [](double x, uint32_t colour) {
    DrawList list = solid_list(0x0A0A0A);
    list.push_back(PushLayer{rounded_rect_path(100.5, 200.25, 700.75, 900.5, 31.2), {}, 1.0f});
    list.push_back(Fill{rect_path(0, 0, kVideoWidth, kVideoHeight), {}, to_rgba(0x121212), FillRule::NonZero});
    list.push_back(Fill{rect_path(x, 190.0, x + 22.2, 212.2), {}, to_rgba(colour), FillRule::NonZero});
    list.push_back(PopLayer{});
    list.push_back(Fill{circle_path({x + 300.0, 1500.0}, 124.8), {}, to_rgba(colour), FillRule::NonZero});
    return list;
  };
  DrawList other = solid_list(0x2261D2);
  other.push_back(Fill{rect_path(400, 640, 680, 920), {}, to_rgba(0xEDEDED, 0.5f), FillRule::NonZero});
  const std::vector<DrawList> lists = {scene(100.0, 0xFF5526), scene(100.0, 0xFF5526), scene(130.4, 0xFF5526),
                                       scene(130.4, 0xF9ECCF), other,   {}, scene(90.0, 0xFFE42F),
                                       scene(1070.0, 0xFFE42F)};
  WorkerRig rig(make_channel<FrameJob>(lists.size()), make_channel<VideoFrame>(lists.size()),
                make_channel<std::vector<uint8_t>>(1));
  for (size_t i = 0; i < lists.size(); ++i) ASSERT_TRUE(rig.jobs.send(FrameJob{i, lists[i]}));
  { const Sender<FrameJob> closed = std::move(rig.jobs); }
  within_bound([&] {
    video_frame_worker(std::move(rig.share));
    return true;
  });
  std::vector<uint8_t> whole(kVideoNv12Bytes);
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<VideoFrame> frame = rig.frames.receive();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->index, i);
    convert_frame_to_nv12(render_draw_list(lists[i], 0, 0, kVideoWidth, kVideoHeight, 1.0).pixels, rig.gamma, whole);
    EXPECT_TRUE(frame->nv12 == whole);
  }
}

// A take with held and released pads, sevenths and ninths, chords named on
// the screen, a turned knob and the end card with its logo: the digest of
// every frame's NV12 as the pipeline made them when each frame was
// rasterised whole, its layer as large as the picture, and converted
// pixel by pixel. Drawing only the tiles that changed, clipping layers to
// their clips and the converter's tables change no byte, whichever frame
// a worker drew last.
TEST(VideoPipeline, ATakesFramesKeepTheirBytes) {
  std::vector<TakeEvent> take;
  for (int i = 0; 0.5 * i < 4.1; ++i) {
    TakeEvent e;
    e.played.notes = {60, 64, 67};
    e.played.onsets = {0.0, 0.0, 0.0};
    e.time = 0.5 * i;
    e.held = 0.3 + 0.1 * (i % 4);
    e.pad = static_cast<uint64_t>(i % 7);
    e.seventh = i % 3 == 1;
    e.ninth = i % 5 == 2;
    e.label = ChordLabel{{60, 64, 67}, i % 2 ? "Am" : "F#", 0xFF5526};
    take.push_back(e);
  }
  const VideoScene scene = make_video_scene(take, 4.1, 2, true, -5, decode_logo_png(embedded_logo_png()));
  ASSERT_EQ(scene.end_frame, 300u);
  TextContext text = build_font_collection();
  const VideoFrameSource source{scene.first_frame, scene.end_frame, [&](double t) {
                                  DrawList list;
                                  build_video_frame(scene, text, t, list);
                                  return list;
                                }};
  const std::map<uint64_t, uint64_t> pinned = {
      {0, 0x3a6e4bab00c7b4a2},   {15, 0xf7d3413d0c768378},  {37, 0xa359f654f05e81c9},
      {100, 0xf997101519e49abd}, {123, 0x543fed9dfe016709}, {200, 0x11c2d6e6e9997604},
      {245, 0xd1e5b8720db5c411}, {246, 0x9ea89db972304f83}, {253, 0x8e241d6bd513999f},
      {299, 0x3e71d7a7d94e01f6}};
  const VideoGammaTable gamma = make_video_gamma_table();
  for (size_t workers : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    std::vector<uint64_t> digests(scene.end_frame);
    VideoProgress progress;
    const bool made = within_bound([&] {
      return render_take_video("/somewhere/take.mp4", {}, scene.end_frame, gamma, source, progress,
                               [&](const EncoderJob &job) {
                                 for (uint64_t n = 0; n < job.total_frames; ++n) {
                                   std::optional<VideoFrame> frame = job.receive_frame();
                                   if (!frame) return false;
                                   digests[frame->index] = digest(frame->nv12);
                                   job.return_buffer(std::move(frame->nv12));
                                 }
                                 return true;
                               },
                               workers);
    });
    ASSERT_TRUE(made);
    for (const auto &[frame, expected] : pinned) EXPECT_EQ(digests[frame], expected) << "frame " << frame;
    // And every frame in between: the digest of the frames' digests, each
    // as its eight bytes, lowest first.
    uint64_t all = digest({});
    for (const uint64_t d : digests) {
      std::array<uint8_t, 8> bytes{};
      for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(d >> (8 * i));
      all = digest(bytes, all);
    }
    EXPECT_EQ(all, 0x81e31485290ed92au);
  }
}

}  // namespace
