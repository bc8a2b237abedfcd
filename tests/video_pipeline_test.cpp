#include "video_pipeline.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_support.h"
#include "test_support.h"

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

TEST(VideoPipeline, WorkerCountLeavesTwoProcessorsAndStopsAtEight) {
  // Index: processors reported; 0 means the count is unknown.
  std::vector<size_t> expected = {2, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  expected.resize(65, 8);
  for (unsigned n = 0; n <= 64; ++n) EXPECT_EQ(video_worker_count(n), expected[n]) << n << " processors";
  EXPECT_EQ(video_channel_capacity(video_worker_count(1)), 2u);
  EXPECT_EQ(video_channel_capacity(video_worker_count(8)), 12u);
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
                             [&](const EncoderJob &job) { return reordering_encoder(job, record, &gate); }, 4);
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
    unsigned processors;
    size_t frames_before_failing;
  };
  const Case cases[] = {{"fails at once, one worker", 1, 0},
                        {"fails at once, eight workers", 64, 0},
                        {"fails after the first frame, two workers", 4, 1}};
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
                               c.processors);
    });
    EXPECT_FALSE(made);
    // What the channels and the workers hold bounds the frames built after
    // the encoder went: far fewer than the whole render.
    const size_t workers = video_worker_count(c.processors);
    EXPECT_LE(built.load(), c.frames_before_failing + 6 * workers + 2);
    EXPECT_EQ(video_threads_alive(), 0u);
    EXPECT_TRUE(is_render_line(log_support::last_log_line(), 1000, workers, true))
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
                             8);
  });
  EXPECT_TRUE(made);
  EXPECT_EQ(built, 0u);
  EXPECT_EQ(record.calls, 1u);
  EXPECT_EQ(record.total_frames, 0u);
  EXPECT_EQ(record.audio_frames, 1000u);
  EXPECT_FALSE(after_the_end);
  EXPECT_TRUE(is_render_line(log_support::last_log_line(), 0, 6, false)) << log_support::last_log_line();
}

TEST(VideoPipeline, OneProcessorRunsOneWorkerWithRoomForTwoFramesPerChannel) {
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

}  // namespace
