#include "export/video_job.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <expected>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/log_support.h"
#include "support/model_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Registering at namespace scope runs before main starts the tests, as the framework requires. The
// framework owns the environment and deletes it, so the pointer must not be deleted here.
const auto *const log_folder = ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// A model with a two-chord take present, and a start seam that only keeps
// the jobs it was handed.
class VideoJobTest : public testing::Test {
 protected:
  // Sets what reset() leaves alone: the take's events, its length and the record state.
  VideoJobTest() {
    model.take = {model_support::take_event(0.0), model_support::take_event(1.0)};
    model.take_seconds = 2.0;
    model.record_state = RecordState::TakePresent;
    reset();
  }

  // The take's version and settings of the start, with no video and nothing
  // started.
  void reset() {
    // The counters, `told`, the two switches, the pending dialog and the take's events are not
    // touched, so a test that loops over cases must put those back itself where they matter.
    model.take_version = 7;
    model.loop_seconds = 2.0;
    model.saved.tonic = 9;
    model.saved.minor = true;
    model.saved.knob = -2;
    model.saved.volume = 0.5;
    model.video_file.reset();
    model.video_rendering = false;
    jobs.clear();
  }

  VideoStart start() {
    return VideoStart{
        .deliver = [this](VideoMade made) { delivered.push_back(std::move(made)); },
        .default_rate = [] { return std::optional<double>(); },
        .start =
            [this](VideoJob job) {
              // The job is kept even when the start is then reported as failed, so a refused start
              // still counts as one entry in `jobs`.
              jobs.push_back(std::move(job));
              return start_succeeds;
            },
    };
  }

  // Gives the stored file when it is still current, and nothing when a render was started, is
  // already running or cannot be started.
  std::optional<fs::path> prepare() { return prepare_video_file(model, start()); }

  // Counters stand in for the dialog and the drag. `drag_waits` is read when the callback runs, so
  // a test can set it at any time before the result arrives.
  VideoWaiters waiters() {
    return VideoWaiters{.save_dialog = [this] { ++dialogs; },
                        .drag_out = [this] { ++drags; },
                        .drag_waiting = [this] { return drag_waits; },
                        .show_failure = [this](const std::string &text) { told.push_back(text); }};
  }

  // The result of job number `job`, made or failed, as its thread hands it
  // back.
  void arrive(size_t job, std::expected<fs::path, std::string> file) {
    // The key is taken from the job and not from the model, so a model changed between prepare()
    // and this call makes the result stale. The start seam goes along because a stale result may
    // start another render, which then appears at the end of `jobs`.
    on_video_made(model, VideoMade{std::move(file), video_key(jobs.at(job))}, start(), waiters());
  }

  // A file that exists, as a finished render leaves it.
  fs::path made_file() {
    // The number is never reset, so two renders within a test have different paths and comparing
    // paths tells which of them was stored.
    const fs::path file = dir.path() / ("take" + std::to_string(files++) + ".mp4");
    // The temporary stream closes at the end of the statement, so the file is on disk before its
    // path is returned.
    std::ofstream(file) << "video";
    return file;
  }

  test_support::TempDir dir;
  AudioSetup audio = create_audio();
  // Built from `audio` and `dir`, which must therefore stay declared above it; destruction runs in
  // reverse, so the model goes before both.
  Model model{audio.handle, dir.path()};
  std::vector<VideoJob> jobs;
  std::vector<VideoMade> delivered;
  bool start_succeeds = true;
  bool drag_waits = false;
  int dialogs = 0;
  int drags = 0;
  std::vector<std::string> told;
  int files = 0;
};

TEST_F(VideoJobTest, TheFirstPressStartsOneRenderOfACopyAndALaterOneNothing) {
  // A value left over from an earlier render: starting a new one has to bring it back to 0.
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
  // The same counter and not a copy of its value, so what the render stores there is what the
  // model reads.
  EXPECT_EQ(job.progress, model.video_progress);
  EXPECT_EQ(job.audio, model.audio_handle.shared);
  // The key holds no events: the take's version stands for them, so a changed take is noticed
  // through its version.
  EXPECT_EQ(video_key(job), (VideoKey{.take_version = 7,
                                      .tonic = 9,
                                      .minor = true,
                                      .knob = -2,
                                      .volume = 0.5,
                                      .loop_seconds = 2.0}));

  // As if the render were under way. The second press has to turn back before the step that sets
  // the counter to 0.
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
  // The first three cases are turned down before the start seam is reached. The last one reaches
  // it and is refused, and the rendering flag must then be off, or no later press could start a
  // render.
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
  arrive(0, file);
  EXPECT_FALSE(model.video_rendering);
  EXPECT_EQ(model.video_file, file);
  EXPECT_EQ(model.video_key, video_key(jobs[0]));
  EXPECT_EQ(dialogs, 0) << "no click waited";

  // The finished job's key was read above; from here the count covers just the presses that
  // follow.
  jobs.clear();
  EXPECT_EQ(prepare(), file);
  EXPECT_EQ(prepare(), file);
  EXPECT_TRUE(jobs.empty());

  // The model still holds the path and a matching key, so a look at the disk is what makes the
  // next press render again.
  fs::remove(file);
  EXPECT_EQ(prepare(), std::nullopt);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(model.video_rendering);
}

// The video shows the key and the knob and sounds the volume: after any of
// them changed, the stored file is another take's video.
TEST_F(VideoJobTest, TheVideoIsReusedOnlyWhileEverythingItIsMadeFromIsAsItWas) {
  struct Case {
    const char *name;
    std::function<void(Model &)> change;
    bool made_again;
  };
  // Each change differs from the values reset() sets, such as tonic 9 to 10 or knob -2 to 3. The
  // layout is the counterexample: it is saved with the other settings but is not part of the key.
  const Case cases[] = {
      {"the key's tonic", [](Model &m) { m.saved.tonic = 10; }, true},
      {"major instead of minor", [](Model &m) { m.saved.minor = false; }, true},
      {"the knob", [](Model &m) { m.saved.knob = 3; }, true},
      {"the volume", [](Model &m) { m.saved.volume = 0.8; }, true},
      {"the loop's length", [](Model &m) { m.loop_seconds = 4.0; }, true},
      {"the take", [](Model &m) { ++m.take_version; }, true},
      {"the window's layout", [](Model &m) { m.saved.wide = !m.saved.wide; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    prepare();
    ASSERT_EQ(jobs.size(), 1u);
    const fs::path file = made_file();
    arrive(0, file);
    ASSERT_EQ(prepare(), file);

    // A copy, since the second result overwrites the model's key.
    const VideoKey before = model.video_key;
    c.change(model);
    if (!c.made_again) {
      EXPECT_EQ(prepare(), file);
      EXPECT_EQ(jobs.size(), 1u);
      continue;
    }
    EXPECT_EQ(prepare(), std::nullopt);
    ASSERT_EQ(jobs.size(), 2u) << "a render of the take as it is now";
    EXPECT_NE(video_key(jobs[1]), before);
    const fs::path again = made_file();
    arrive(1, again);
    EXPECT_EQ(prepare(), again);
  }
}

TEST_F(VideoJobTest, AWaitingClickOpensTheDialogOnceTheVideoIsMade) {
  prepare();
  // Stands for a click made while the render runs. The flag is cleared once the dialog opens, so
  // one click opens one dialog.
  model.video_dialog_pending = true;
  const fs::path file = made_file();
  arrive(0, file);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(drags, 1) << "the drag side is always asked";
  EXPECT_FALSE(model.video_dialog_pending);
  EXPECT_EQ(model.video_file, file);
  EXPECT_TRUE(told.empty());
}

// The click asked for the video of the take as it is when the result comes:
// one made before the take, the knob or the volume changed is not it.
TEST_F(VideoJobTest, AResultMadeFromAnythingOlderIsNotKeptAndAWaitingClickWaitsForTheNewRender) {
  struct Case {
    const char *name;
    std::function<void(Model &)> change;
  };
  const Case cases[] = {
      {"the take", [](Model &m) {
         // reset() does not take this event away again: the take has three events in this case and
         // in the next, which is why the job's events are compared with the model's and not with a
         // fixed number.
         m.take.push_back(model_support::take_event(1.5));
         m.take_version = 8;
       }},
      {"the volume", [](Model &m) { m.saved.volume = 0.8; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    dialogs = drags = 0;
    const fs::path older = made_file();
    model.video_file = older;
    // Version 3 does not match the model's 7, so the press below renders although this older file
    // exists.
    model.video_key = VideoKey{.take_version = 3};
    prepare();
    model.video_dialog_pending = true;
    c.change(model);

    const fs::path stale = made_file();
    arrive(0, stale);
    EXPECT_EQ(model.video_file, older) << "neither stored nor the older one dropped";
    EXPECT_TRUE(fs::exists(stale)) << "not deleted while the program runs";
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(drags, 0);
    ASSERT_EQ(jobs.size(), 2u) << "the current take's render starts";
    EXPECT_EQ(video_key(jobs[1]), video_key(model));
    EXPECT_EQ(jobs[1].events.size(), model.take.size());
    // The stale result ended the first render, so the flag now speaks for the second one.
    EXPECT_TRUE(model.video_rendering);
    EXPECT_TRUE(model.video_dialog_pending);

    const fs::path current = made_file();
    arrive(1, current);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(model.video_file, current);
    EXPECT_FALSE(model.video_dialog_pending);
  }
}

// The knob turned away and back while a click's render ran: the video
// stored before is the one asked for again, and the click gets it.
TEST_F(VideoJobTest, AStaleResultWhileTheSettingsWentBackToTheStoredVideoAnswersTheClickWithIt) {
  const fs::path stored = made_file();
  model.video_file = stored;
  model.video_key = video_key(model);
  // The stored key has knob -2. With 3 the press finds no match and starts a render; going back to
  // -2 before the result comes makes that render stale and the stored file current again.
  model.saved.knob = 3;
  prepare();
  model.video_dialog_pending = true;
  model.saved.knob = -2;
  arrive(0, made_file());
  EXPECT_EQ(model.video_file, stored);
  EXPECT_EQ(jobs.size(), 1u) << "nothing to render: the stored video is current";
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(drags, 1) << "a drag is looked for too";
  EXPECT_FALSE(model.video_dialog_pending);
  EXPECT_FALSE(model.video_rendering);
}

// A drag began on Video after the volume changed under an older render:
// that render's result starts the current one, which the drag waits for.
TEST_F(VideoJobTest, AStaleResultThatADragWaitsForStartsTheCurrentRender) {
  prepare();
  model.saved.volume = 0.9;
  // This is what makes the stale result worth a new render, as no click is pending. With neither
  // of them waiting, a stale result starts nothing.
  drag_waits = true;
  arrive(0, made_file());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(video_key(jobs[1]), video_key(model));
  EXPECT_TRUE(model.video_rendering);
  EXPECT_FALSE(model.video_dialog_pending) << "no click asked for a dialog";
  // The stale file is not offered to the drag; that happens once the current one arrives.
  EXPECT_EQ(drags, 0);
  const fs::path current = made_file();
  arrive(1, current);
  EXPECT_EQ(model.video_file, current);
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(dialogs, 0);
}

TEST_F(VideoJobTest, AResultOfAnOlderTakeWithoutAWaitingClickStartsNothing) {
  prepare();
  model.take_version = 8;
  arrive(0, made_file());
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(model.video_rendering);

  // A waiting click whose new render cannot start waits no more.
  prepare();
  model.video_dialog_pending = true;
  model.take_version = 9;
  start_succeeds = false;
  // Job 1 was made for version 8 and the model is at 9, so the result is stale and a new start is
  // tried and refused. Were the flag left set, the click would wait for a render that is not
  // running.
  arrive(1, made_file());
  EXPECT_FALSE(model.video_rendering);
  EXPECT_FALSE(model.video_dialog_pending);
}

// A player who clicked or dragged believes the video is coming; one who did
// neither (the press alone starts the render) hears nothing of it.
TEST_F(VideoJobTest, AFailedVideoIsLoggedAndToldWithItsReasonOnlyWhenAClickOrADragWaited) {
  struct Case {
    const char *name;
    bool click;
    bool drag;
    bool told;
  };
  for (const Case &c : {Case{"a click waited", true, false, true}, Case{"a drag waited", false, true, true},
                        Case{"nothing waited", false, false, false}}) {
    SCOPED_TRACE(c.name);
    jobs.clear();
    told.clear();
    const fs::path file = made_file();
    model.video_file = file;
    // An older version again forces a render, and the file must still be stored after the failure.
    model.video_key = VideoKey{.take_version = 3};
    prepare();
    model.video_dialog_pending = c.click;
    drag_waits = c.drag;
    // Nothing changed since the press, so this failure concerns the very video that was asked for.
    arrive(0, std::unexpected("No space left on device"));
    EXPECT_FALSE(model.video_rendering);
    EXPECT_FALSE(model.video_dialog_pending);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(drags, 0);
    EXPECT_EQ(model.video_file, file);
    EXPECT_EQ(told, c.told ? std::vector<std::string>{"The video was not saved: No space left on device."}
                           : std::vector<std::string>{});
    // Logged in each of the three cases, including the one where the player is told nothing.
    EXPECT_EQ(log_support::last_log_line(), "[video] not made: No space left on device");

    jobs.clear();
    prepare();
    EXPECT_EQ(jobs.size(), 1u) << "nothing remembers the failure";
    // The render started just above gets no result here. With the flag left on, the next case's
    // press would add no job and arrive(0) would find none.
    model.video_rendering = false;
  }
}

TEST_F(VideoJobTest, AFailedRenderOfAnOlderTakeKeepsTheClickWaitingForTheNewOne) {
  prepare();
  model.video_dialog_pending = true;
  // The job was made with knob -2, so its failure is about an outdated video: the reason is not
  // shown, and the click passes to the render with knob 4.
  model.saved.knob = 4;
  arrive(0, std::unexpected("No space left on device"));
  EXPECT_TRUE(told.empty()) << "about a video the click no longer asks for";
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].knob, 4);
  EXPECT_TRUE(model.video_dialog_pending);
}

TEST(VideoLogo, TheEmbeddedLogoDecodesAndGarbageDoesNot) {
  const std::optional<DecodedImage> logo = decode_logo_png(embedded_logo_png());
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->width, 512u);
  EXPECT_EQ(logo->height, 512u);
  ASSERT_NE(logo->pixels, nullptr);
  // Four bytes per pixel: 512 x 512 x 4 = 1,048,576.
  EXPECT_EQ(logo->pixels->size(), 512u * 512u * 4u);

  const std::span<const uint8_t> png = embedded_logo_png();
  // The PNG signature takes 8 bytes and the header chunk 25, so 40 bytes still state the picture's
  // size but hold no pixel data.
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
  // The image can be saved only into an open device; what is written lands in `bytes`.
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  // The iterators do not convert to bytes, so the braces copy the range between them rather than
  // make a list of two elements.
  return {bytes.begin(), bytes.end()};
}

TEST(VideoLogo, PixelsBeyond64MiBAreNotDecoded) {
  // 4096 x 4096 x 4 is exactly 64 MiB, which is still decoded. One more column adds 16,384 bytes
  // and is refused.
  const std::optional<DecodedImage> at_limit = decode_logo_png(blank_png(4096, 4096));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->pixels->size(), 64u << 20);
  EXPECT_EQ(decode_logo_png(blank_png(4097, 4096)), std::nullopt);
}

// The thread's body with a render that records what it was given and
// writes a few bytes where it was told to, as the encoder begins a file.
class ExportVideoTest : public VideoJobTest {
 protected:
  // The audio is copied because the span handed to the renderer just borrows it. The progress
  // pointer is kept to compare identity, not to read through.
  struct Rendered {
    fs::path path;
    std::vector<float> audio;
    uint64_t total_frames = 0;
    uint64_t first_frame = 0, end_frame = 0;
    VideoGammaTable gamma{};
    VideoProgress *progress = nullptr;
    bool frame_built = false;
    std::set<std::string> folder_while_rendering;
  };

  // Good for one call per test: the job is moved out while its entry stays in `jobs`, and the
  // model goes on counting as rendering, so a second call would return the emptied job.
  VideoJob job() {
    prepare();
    EXPECT_EQ(jobs.size(), 1u);
    return std::move(jobs.back());
  }

  // Fails with `failure` when there is one.
  VideoRenderer renderer(std::optional<std::string> failure = std::nullopt) {
    return [this, failure](const fs::path &path, std::span<const float> audio, uint64_t total_frames,
                           const VideoGammaTable &gamma, const VideoFrameSource &frames,
                           VideoProgress &progress) -> Mp4Result {
      // Written before the failure is returned, so a failing render leaves a partial file for the
      // export to clear away.
      std::ofstream(path) << "frames";
      // The folder is listed while the render is still going on and after its file was created, so
      // the set shows what a quit at this moment would leave behind.
      rendered = Rendered{path,     {audio.begin(), audio.end()}, total_frames, frames.first_frame, frames.end_frame,
                          gamma,    &progress,  !frames.build(0.0).empty(), names_in(path.parent_path())};
      if (failure) return std::unexpected(*failure);
      return {};
    };
  }

  // Looks at direct entries, files and folders alike. The set removes the dependence on the order
  // in which the file system lists them.
  static std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path takes() const { return dir.path() / "Quaverly" / "Takes"; }

  // Puts the takes folder inside the test's own directory. The base class is constructed first, so
  // `dir` already exists here.
  test_support::ScopedEnv cache_var{"XDG_CACHE_HOME", dir.path().string()};
  std::optional<Rendered> rendered;
};

TEST_F(ExportVideoTest, RendersBothPassesAndTheEndCardIntoAFreshFolder) {
  export_take_video(job(), renderer());
  ASSERT_TRUE(rendered.has_value());
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_TRUE(delivered[0].file.has_value()) << delivered[0].file.error();
  const fs::path video = *delivered[0].file;
  EXPECT_EQ(video.filename(), "Quaverly take.mp4");
  // The video sits in a folder of its own, one level below the takes folder.
  EXPECT_EQ(video.parent_path().parent_path(), takes());
  // The delivered result was not passed to on_video_made, so the model still has the settings the
  // job was made from.
  EXPECT_EQ(delivered[0].key, video_key(model));
  // A pass of 2 s, twice, and the 1.8 s end card.
  EXPECT_EQ(rendered->total_frames, 174u);
  EXPECT_EQ(rendered->first_frame, 0u);
  EXPECT_EQ(rendered->end_frame, 174u);
  // 5.8 s at 48,000 samples a second is 278,400, times two for the stereo channels.
  EXPECT_EQ(rendered->audio.size(), 2u * 278400u);
  EXPECT_EQ(rendered->gamma, make_video_gamma_table());
  EXPECT_EQ(rendered->progress, model.video_progress.get());
  EXPECT_TRUE(rendered->frame_built);
}

// A quit halfway through leaves nothing that looks like a finished video.
TEST_F(ExportVideoTest, TheVideoGetsItsNameOnlyOnceItIsComplete) {
  export_take_video(job(), renderer());
  ASSERT_TRUE(rendered.has_value());
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_TRUE(delivered[0].file.has_value());
  const fs::path video = *delivered[0].file;
  EXPECT_EQ(rendered->path.parent_path(), video.parent_path());
  // A single entry under a working name during the render, and a single entry under the final name
  // afterwards: the working file does not stay beside the video.
  EXPECT_EQ(rendered->folder_while_rendering, std::set<std::string>{rendered->path.filename().string()});
  EXPECT_NE(rendered->path.filename(), "Quaverly take.mp4");
  EXPECT_EQ(test_support::read_file(video), "frames");
  EXPECT_EQ(names_in(video.parent_path()), std::set<std::string>{"Quaverly take.mp4"});
}

TEST_F(ExportVideoTest, AFailedRenderDeliversItsReasonAndLeavesNeitherFileNorFolder) {
  export_take_video(job(), renderer("No space left on device"));
  ASSERT_TRUE(rendered.has_value());
  ASSERT_EQ(delivered.size(), 1u);
  // The outer parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(delivered[0].file, (std::expected<fs::path, std::string>(std::unexpect, "No space left on device")));
  EXPECT_EQ(delivered[0].key, video_key(model));
  EXPECT_FALSE(fs::exists(rendered->path.parent_path()));
  // The takes folder itself has to remain, since listing a missing folder would throw.
  EXPECT_TRUE(names_in(takes()).empty());
}

TEST_F(ExportVideoTest, NoFolderForTheVideoDeliversAReason) {
  // A takes folder that is a file: no folder for the video.
  const fs::path blocker = dir.path() / "blocked";
  std::ofstream(blocker) << "x";
  // Overrides the fixture's setting. No directory can be created below a regular file, so the
  // export fails before the renderer is called and must still deliver a result.
  const test_support::ScopedEnv blocked{"XDG_CACHE_HOME", blocker.string()};
  export_take_video(job(), renderer());
  EXPECT_FALSE(rendered.has_value());
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_FALSE(delivered[0].file.has_value());
  EXPECT_FALSE(delivered[0].file.error().empty());
}

}  // namespace
