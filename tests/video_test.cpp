/*
 * Tests the life of a take's video, from the request to the stored file, without a render thread.
 * prepare_video_file either returns a ready file or hands a job to the fixture's start callback,
 * which keeps it in a list. A test then plays the render's end by passing a result and a take
 * version to on_video_made, where a version that matches the take is stored and an older one can
 * at most lead to a new job. Further tests decode the logo under a size limit and run
 * export_take_video directly, with a renderer that records its arguments.
 */
#include "video.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "log_support.h"
#include "model_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Registered while globals are initialised, so it is in place before the tests run. GoogleTest
// owns the object and deletes it, so nothing here may.
const auto *const log_folder = ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// A model with a two-chord take present, and a start seam that only keeps
// the jobs it was handed.
class VideoJobTest : public testing::Test {
 protected:
  // Version 7 is the current take's, so a result that arrives with 7 is kept. The tonic, knob and
  // volume are looked up again in the job.
  VideoJobTest() {
    model.take = {model_support::take_event(0.0), model_support::take_event(1.0)};
    model.take_seconds = model.loop_seconds = 2.0;
    model.record_state = RecordState::TakePresent;
    model.take_version = 7;
    model.saved.tonic = 9;
    model.saved.minor = true;
    model.saved.knob = -2;
    model.saved.volume = 0.5;
  }

  VideoStart start() {
    return VideoStart{
        .deliver = [this](VideoMade made) { delivered.push_back(std::move(made)); },
        .default_rate = [] { return std::optional<double>(); },
        .start =
            [this](VideoJob job) {
              // The job is kept before the answer is given, so a refused start still shows as one
              // job in the list.
              jobs.push_back(std::move(job));
              return start_succeeds;
            },
    };
  }

  std::optional<fs::path> prepare() { return prepare_video_file(model, start()); }

  VideoWaiters waiters() {
    return VideoWaiters{.save_dialog = [this] { ++dialogs; }, .drag_out = [this] { ++drags; }};
  }

  void arrive(std::optional<fs::path> path, uint64_t version) {
    on_video_made(model, VideoMade{std::move(path), version}, start(), waiters());
  }

  // A file that exists, as a finished render leaves it.
  fs::path made_file() {
    const fs::path file = dir.path() / ("take" + std::to_string(files++) + ".mp4");
    std::ofstream(file) << "video";
    return file;
  }

  // Members are built in this order, and the model needs the folder's path and the audio handle,
  // so both must stay above it.
  test_support::TempDir dir;
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  std::vector<VideoJob> jobs;
  std::vector<VideoMade> delivered;
  bool start_succeeds = true;
  int dialogs = 0;
  int drags = 0;
  int files = 0;
};

TEST_F(VideoJobTest, TheFirstPressStartsOneRenderOfACopyAndALaterOneNothing) {
  model.video_progress->store(640, std::memory_order_relaxed);
  EXPECT_EQ(prepare(), std::nullopt);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(model.video_rendering);
  EXPECT_EQ(model.video_progress->load(), 0u);
  const VideoJob &job = jobs[0];
  EXPECT_EQ(job.events.size(), 2u);
  EXPECT_EQ(job.tonic, 9);
  EXPECT_TRUE(job.minor);
  EXPECT_EQ(job.knob, -2);
  EXPECT_EQ(job.volume, 0.5);
  EXPECT_EQ(job.loop_seconds, 2.0);
  EXPECT_EQ(job.take_version, 7u);
  // The job shares the model's progress counter and audio state, so both sides see the same
  // objects while a render runs.
  EXPECT_EQ(job.progress, model.video_progress);
  EXPECT_EQ(job.audio, model.audio_handle.shared);

  model.video_progress->store(300, std::memory_order_relaxed);
  EXPECT_EQ(prepare(), std::nullopt);
  EXPECT_EQ(jobs.size(), 1u) << "one render at a time";
  EXPECT_EQ(model.video_progress->load(), 300u) << "the running render's progress stays";
}

TEST_F(VideoJobTest, NoTakeAnEmptyTakeOrAThreadThatCannotStartLeaveNothingRendering) {
  struct Case {
    const char *name;
    RecordState state;
    bool events;
    bool starts;
    size_t jobs;
  };
  // The rows share one model, so each must end with video_rendering false or the next would be
  // turned away as busy. Only the last row gets as far as start.
  for (const Case &c : {Case{"no take", RecordState::Idle, true, true, 0},
                        Case{"recording", RecordState::Recording, true, true, 0},
                        Case{"empty take", RecordState::TakePresent, false, true, 0},
                        Case{"no thread", RecordState::TakePresent, true, false, 1}}) {
    SCOPED_TRACE(c.name);
    jobs.clear();
    model.record_state = c.state;
    model.take = c.events ? std::vector{model_support::take_event(0.0)} : std::vector<TakeEvent>{};
    start_succeeds = c.starts;
    EXPECT_EQ(prepare(), std::nullopt);
    EXPECT_EQ(jobs.size(), c.jobs);
    EXPECT_FALSE(model.video_rendering);
  }
}

TEST_F(VideoJobTest, AFinishedVideoIsHandedOutWhileItExistsAndMadeAgainOnceRemoved) {
  prepare();
  const fs::path file = made_file();
  arrive(file, 7);
  EXPECT_FALSE(model.video_rendering);
  EXPECT_EQ(model.video_file, file);
  EXPECT_EQ(model.video_version, 7u);
  EXPECT_EQ(dialogs, 0) << "no click waited";

  jobs.clear();
  EXPECT_EQ(prepare(), file);
  EXPECT_EQ(prepare(), file);
  EXPECT_TRUE(jobs.empty());

  // The model still holds the path and the matching version here, so the new job shows that a
  // request also checks whether the file exists.
  fs::remove(file);
  EXPECT_EQ(prepare(), std::nullopt);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(model.video_rendering);
}

TEST_F(VideoJobTest, AWaitingClickOpensTheDialogOnceTheVideoIsMade) {
  prepare();
  model.video_dialog_pending = true;
  const fs::path file = made_file();
  arrive(file, 7);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(drags, 1) << "the drag side is always asked";
  EXPECT_FALSE(model.video_dialog_pending);
  EXPECT_EQ(model.video_file, file);
}

TEST_F(VideoJobTest, AResultOfAnOlderTakeIsNotKeptAndAWaitingClickWaitsForTheNewRender) {
  const fs::path older = made_file();
  // Three versions meet here: the stored video has 3, the running render 7, and the take becomes 8
  // when a chord is added during the render. The result for 7 thus comes too late.
  model.video_file = older;
  model.video_version = 3;
  prepare();
  model.video_dialog_pending = true;
  model.take.push_back(model_support::take_event(1.5));
  model.take_version = 8;

  const fs::path stale = made_file();
  arrive(stale, 7);
  EXPECT_EQ(model.video_file, older) << "neither stored nor the older one dropped";
  EXPECT_TRUE(fs::exists(stale)) << "never deleted";
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(drags, 0);
  ASSERT_EQ(jobs.size(), 2u) << "the current take's render starts";
  EXPECT_EQ(jobs[1].take_version, 8u);
  EXPECT_EQ(jobs[1].events.size(), 3u);
  EXPECT_TRUE(model.video_rendering);
  EXPECT_TRUE(model.video_dialog_pending);

  const fs::path current = made_file();
  arrive(current, 8);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(model.video_file, current);
  EXPECT_FALSE(model.video_dialog_pending);
}

TEST_F(VideoJobTest, AResultOfAnOlderTakeWithoutAWaitingClickStartsNothing) {
  prepare();
  // With no click waiting, the outdated result only clears the rendering flag; the next video is
  // left to the next request.
  model.take_version = 8;
  arrive(made_file(), 7);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(model.video_rendering);

  // A waiting click whose new render cannot start waits no more.
  prepare();
  // The render just started is for version 8, so moving to 9 makes its result old. The click asks
  // for another render, start refuses, and the flag must be cleared or it would wait for a result
  // that never comes.
  model.video_dialog_pending = true;
  model.take_version = 9;
  start_succeeds = false;
  arrive(made_file(), 8);
  EXPECT_FALSE(model.video_rendering);
  EXPECT_FALSE(model.video_dialog_pending);
}

TEST_F(VideoJobTest, AFailedRenderIsLoggedAndForgotten) {
  const fs::path file = made_file();
  model.video_file = file;
  model.video_version = 3;
  prepare();
  model.video_dialog_pending = true;
  arrive(std::nullopt, 7);
  EXPECT_FALSE(model.video_rendering);
  EXPECT_FALSE(model.video_dialog_pending);
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(drags, 0);
  EXPECT_EQ(model.video_file, file);
  const std::vector<std::string> lines = log_support::log_lines();
  EXPECT_NE(std::ranges::find(lines, "[video] not made"), lines.end());

  // Cleared so that the count of 1 below can only come from this new request. The stored file
  // exists but has version 3, so it is not handed out.
  jobs.clear();
  prepare();
  EXPECT_EQ(jobs.size(), 1u) << "nothing remembers the failure";
}

TEST(VideoLogo, TheEmbeddedLogoDecodesAndGarbageDoesNot) {
  const std::optional<DecodedImage> logo = decode_logo_png(embedded_logo_png());
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->width, 512u);
  EXPECT_EQ(logo->height, 512u);
  ASSERT_NE(logo->pixels, nullptr);
  EXPECT_EQ(logo->pixels->size(), 512u * 512u * 4u);

  const std::span<const uint8_t> png = embedded_logo_png();
  // Forty bytes hold the 8-byte signature and the 25-byte header chunk but no image data, so the
  // size can be read and the pixels cannot.
  const std::vector<uint8_t> cut(png.begin(), png.begin() + 40);
  EXPECT_EQ(decode_logo_png(cut), std::nullopt);
  EXPECT_EQ(decode_logo_png({}), std::nullopt);
}

// A one-bit PNG of that size: small as a file, width x height x 4 bytes decoded.
std::vector<uint8_t> blank_png(int width, int height) {
  QImage image(width, height, QImage::Format_Mono);
  image.fill(0);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  return {bytes.begin(), bytes.end()};
}

TEST(VideoLogo, PixelsBeyond64MiBAreNotDecoded) {
  // 4096 x 4096 x 4 is 67,108,864 bytes, exactly 64 MiB, and still allowed. One more column adds
  // 4096 x 4 = 16,384 bytes and tips it over.
  const std::optional<DecodedImage> at_limit = decode_logo_png(blank_png(4096, 4096));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->pixels->size(), 64u << 20);
  EXPECT_EQ(decode_logo_png(blank_png(4097, 4096)), std::nullopt);
}

// The thread's body with a render that only records what it was given.
class ExportVideoTest : public VideoJobTest {
 protected:
  struct Rendered {
    fs::path path;
    std::vector<float> audio;
    uint64_t total_frames = 0;
    uint64_t first_frame = 0, end_frame = 0;
    VideoGammaTable gamma{};
    VideoProgress *progress = nullptr;
    bool frame_built = false;
  };

  // Gets a job the usual way, through the model. The moved-from job stays in the list and
  // video_rendering stays true, so a second call in one test needs both reset first.
  VideoJob job() {
    prepare();
    EXPECT_EQ(jobs.size(), 1u);
    return std::move(jobs.back());
  }

  // Returns a renderer that writes no file and answers with the given result. It builds one frame,
  // at 0.0, to show that the frame source works when the renderer gets it.
  VideoRenderer renderer(bool succeeds) {
    return [this, succeeds](const fs::path &path, std::span<const float> audio, uint64_t total_frames,
                            const VideoGammaTable &gamma, const VideoFrameSource &frames, VideoProgress &progress) {
      rendered = Rendered{path, {audio.begin(), audio.end()}, total_frames, frames.first_frame, frames.end_frame,
                          gamma, &progress, !frames.build(0.0).empty()};
      return succeeds;
    };
  }

  test_support::ScopedEnv cache_var{"XDG_CACHE_HOME", dir.path().string()};
  std::optional<Rendered> rendered;
};

TEST_F(ExportVideoTest, RendersBothPassesAndTheEndCardIntoAFreshFolder) {
  export_take_video(job(), renderer(true));
  ASSERT_TRUE(rendered.has_value());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].path, rendered->path);
  EXPECT_EQ(delivered[0].take_version, 7u);
  EXPECT_EQ(rendered->path.filename(), "Quaverly take.mp4");
  // The renderer made nothing, so the folder must have been created before it was called.
  EXPECT_TRUE(fs::is_directory(rendered->path.parent_path()));
  // A pass of 2 s, twice, and the 1.8 s end card.
  EXPECT_EQ(rendered->total_frames, 174u);
  EXPECT_EQ(rendered->first_frame, 0u);
  EXPECT_EQ(rendered->end_frame, 174u);
  // The video lasts 5.8 s: 174 frames are 30 a second, and 278,400 pairs of samples are 48,000 a
  // second.
  EXPECT_EQ(rendered->audio.size(), 2u * 278400u);
  EXPECT_EQ(rendered->gamma, make_video_gamma_table());
  EXPECT_EQ(rendered->progress, model.video_progress.get());
  EXPECT_TRUE(rendered->frame_built);
}

TEST_F(ExportVideoTest, AFailedRenderOrNoFolderDeliversNoFile) {
  export_take_video(job(), renderer(false));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].path, std::nullopt);
  EXPECT_EQ(delivered[0].take_version, 7u);

  // A takes folder that is a file: no folder for the video.
  model.video_rendering = false;
  jobs.clear();
  delivered.clear();
  rendered.reset();
  const fs::path blocker = dir.path() / "blocked";
  std::ofstream(blocker) << "x";
  const test_support::ScopedEnv blocked{"XDG_CACHE_HOME", blocker.string()};
  export_take_video(job(), renderer(true));
  // The renderer is not reached, yet one result is still delivered.
  EXPECT_FALSE(rendered.has_value());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].path, std::nullopt);
}

}  // namespace
