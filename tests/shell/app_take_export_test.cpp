/*
 * Drives the MIDI and video buttons of a take with pointer events, while lambdas stand in for the
 * save dialog, the drag and the render thread and record what reaches them. The fixture plants a
 * take, and open() must run before centre_of(), which searches the regions of a drawn frame. A
 * press and release in place asks for a save, and a press followed by enough movement asks for a
 * drag. The video tests keep each VideoJob and hand its result back as a posted event, so a test
 * decides when a render ends.
 */
#include "shell/app_take_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "display/draw.h"
#include "export/midi_export.h"
#include "export/take_out.h"
#include "export/video_job.h"
#include "music/model.h"
#include "shell/app_events.h"
#include "shell/app_main_window.h"
#include "shell/window_event.h"
#include "support/app_support.h"
#include "support/test_support.h"

namespace {

using namespace app_support;

// A take present, the window open at one physical pixel per face pixel, and
// every folder the takes folder may be looked for in inside the test's own.
class TakeButtonsTest : public AppTest {
 protected:
  TakeButtonsTest() {
    TakeEvent chord;
    chord.played.notes = {60, 64, 67};
    chord.played.onsets = {0.0, 0.0, 0.0};
    // The take, its length and the record state are set together, because the model is filled by
    // hand here and no recording keeps them in step.
    model().take = {chord};
    model().take_seconds = model().loop_seconds = 2.0;
    model().record_state = RecordState::TakePresent;
  }

  // The order matters: resume makes the window hidden, the "open" message shows it, and the redraw
  // leaves the hit regions that centre_of needs.
  void open() {
    resume();
    event(AppEvent{AppEvent::Message{"open"}});
    redraw(a());
  }

  Point centre_of(HitKind kind) {
    const auto r = std::ranges::find_if(a().draw_state.regions,
                                        [&](const HitRegion &h) { return h.target.kind == kind; });
    EXPECT_NE(r, a().draw_state.regions.end());
    // EXPECT_NE records a failure but does not stop, so this return keeps end() from being
    // dereferenced.
    if (r == a().draw_state.regions.end()) return {};
    return Point{(r->rect.x0 + r->rect.x1) / 2, (r->rect.y0 + r->rect.y1) / 2};
  }

  // Face coordinates go in as cursor positions unscaled, which holds only at one physical pixel
  // per face pixel.
  void move_to(Point p) { window_event(WindowEvent{WindowEvent::CursorMoved{p.x, p.y}}); }
  void button(bool pressed) { window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, pressed}}); }

  test_support::ScopedEnv runtime_var{"XDG_RUNTIME_DIR", dir.path().string()};
  test_support::ScopedEnv cache_var{"XDG_CACHE_HOME", dir.path().string()};
  test_support::ScopedEnv tmp_var{"TMPDIR", dir.path().string()};
};

TEST_F(TakeButtonsTest, AClickSavesTheTakeWhereTheDialogSays) {
  open();
  const std::filesystem::path target = dir.path() / "song.mid";
  std::vector<std::string> asked;
  a().take_export.save_dialog = [&](const SaveFileType &type, const std::string &name,
                                    const std::optional<std::filesystem::path> &)
      -> std::optional<std::filesystem::path> {
    // The flag is read inside the call, so the recorded text shows that the App was modal while
    // the dialog was up. The check after the click shows that it was cleared again.
    asked.push_back(type.name + " " + type.extension + " " + name + (a().modal ? " modal" : ""));
    return target;
  };
  move_to(centre_of(HitKind::Midi));
  button(true);
  button(false);
  EXPECT_EQ(asked, std::vector<std::string>{"MIDI mid my chords.mid modal"});
  EXPECT_FALSE(a().modal);
  const std::string saved = test_support::read_file(target);
  // Compares with a direct call of the encoder for the same take and tempo, so this checks that
  // the right bytes reach the file and not what MIDI they hold.
  EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), midi_file_bytes(model().take, model().saved.bpm));

  // The window lost the focus to the dialog; the loss reaches the App once
  // the dialog has closed, with the modal flag as it was when it came.
  window_event(WindowEvent{WindowEvent::FocusLost{true}});
  EXPECT_TRUE(window().visible) << "lost while the dialog was open";
  window_event(WindowEvent{WindowEvent::FocusLost{false}});
  EXPECT_FALSE(window().visible);
}

TEST_F(TakeButtonsTest, TheVideoButtonHasNoFileToSaveOrDrag) {
  open();
  int shown = 0;
  int dragged = 0;
  a().take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                    const std::optional<std::filesystem::path> &) {
    ++shown;
    return std::optional<std::filesystem::path>();
  };
  // The first callable answers whether the button is still down, and the second receives the file
  // and the pixels of the drag image.
  a().take_export.drag_out = DragOut{[] { return true; },
                                     [&](const std::filesystem::path &, std::span<const uint8_t>) { ++dragged; }};
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  // A full click comes first, then a press moved by 5 pixels, which is past the 3 that make a
  // drag, so both requests are tried.
  button(true);
  button(false);
  button(true);
  move_to(Point{video.x + 5, video.y});
  button(false);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(dragged, 0);
  EXPECT_FALSE(a().modal);
}

TEST_F(TakeButtonsTest, ADragHandsOutTheFileAndEndsThePressWhateverHappens) {
  open();
  int shown = 0;
  a().take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                    const std::optional<std::filesystem::path> &) {
    ++shown;
    return std::optional<std::filesystem::path>();
  };
  // Both rounds use the same App, so a press or modal flag left over from the first would upset
  // the second.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the button still down" : "the button let go while the file was made");
    std::vector<std::filesystem::path> dragged;
    a().take_export.drag_out = DragOut{[&] { return held; },
                                       [&](const std::filesystem::path &file, std::span<const uint8_t> rgba) {
                                         EXPECT_TRUE(a().modal);
                                         EXPECT_EQ(rgba.size(), 32u * 32u * 4u);
                                         dragged.push_back(file);
                                       }};
    const Point midi = centre_of(HitKind::Midi);
    move_to(midi);
    button(true);
    // The distance is the straight line: 2 and 2 give about 2.83, whereas adding the two would
    // give 4 and start the drag.
    move_to(Point{midi.x + 2, midi.y + 2});  // under 3 pixels: not yet a drag
    EXPECT_TRUE(dragged.empty());
    // Exactly 3 pixels is enough. If the button is up by the time the file is ready, the file is
    // not handed out, but the press ends all the same.
    move_to(Point{midi.x + 3, midi.y});
    EXPECT_EQ(dragged.size(), held ? 1u : 0u);
    if (held) {
      EXPECT_EQ(dragged[0].filename(), "my chords.mid");
    }
    EXPECT_FALSE(a().modal);
    EXPECT_FALSE(a().pointer_state.press.has_value());
    button(false);  // the release queued behind the drag
    EXPECT_EQ(shown, 0) << "is no click";
  }
}

// The video renders on its thread (here: a job kept by the test) and comes
// back as an event; what the click or the drag asked for happens then.
class VideoButtonTest : public TakeButtonsTest {
 protected:
  VideoButtonTest() {
    a().take_export.start_video = [this](VideoJob job) {
      // Keeping the job and returning true reports a started render that stays unfinished until
      // deliver is called.
      jobs.push_back(std::move(job));
      return true;
    };
    a().take_export.save_dialog = [this](const SaveFileType &, const std::string &name,
                                         const std::optional<std::filesystem::path> &) {
      asked.push_back(name);
      return std::optional<std::filesystem::path>();
    };
    a().take_export.drag_out = DragOut{[] { return true; },
                                       [this](const std::filesystem::path &file, std::span<const uint8_t>) {
                                         dragged.push_back(file);
                                       }};
  }

  // The job's result, handed over as the thread would, and its event run.
  void finish(size_t job, const std::filesystem::path &file) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is delivered.
    std::ofstream(file) << "video";
    deliver(job, file);
  }
  // Takes a path for success or an error text for failure. The job only posts an event, and the
  // App reacts when that event is run on the last line.
  void deliver(size_t job, std::expected<std::filesystem::path, std::string> file) {
    // Events left from earlier steps would break the count of one below.
    posted.clear();
    jobs.at(job).deliver(VideoMade{std::move(file), video_key(jobs.at(job))});
    ASSERT_EQ(posted.size(), 1u);
    event(std::move(posted[0]));
  }

  std::vector<VideoJob> jobs;
  std::vector<std::string> asked;
  std::vector<std::filesystem::path> dragged;
};

TEST_F(VideoButtonTest, AClickWhileRenderingOpensTheDialogOnceTheVideoIsMade) {
  open();
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  ASSERT_EQ(jobs.size(), 1u) << "the press starts the render";
  EXPECT_TRUE(model().video_rendering);
  button(false);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(model().video_dialog_pending);
  // A second click while the first still waits must add neither a render nor a dialog: after
  // finish, asked holds one name.
  button(true);
  button(false);
  EXPECT_EQ(jobs.size(), 1u) << "a second press starts nothing";

  finish(0, dir.path() / "Quaverly take.mp4");
  EXPECT_EQ(asked, std::vector<std::string>{"Quaverly take.mp4"});
  EXPECT_FALSE(model().video_rendering);
  EXPECT_FALSE(model().video_dialog_pending);
  EXPECT_TRUE(dragged.empty());

  // Ready: the next click saves at once.
  button(true);
  button(false);
  // The first dialog returned no path, yet the finished video is kept, so this click asks again
  // without a second job.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(VideoButtonTest, ADragWhileRenderingDragsTheVideoOnceItIsMade) {
  open();
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  move_to(Point{video.x + 5, video.y});
  // The movement is long enough for a drag, but there is no file yet, so the request waits for the
  // result.
  EXPECT_TRUE(dragged.empty());
  ASSERT_EQ(jobs.size(), 1u);

  const std::filesystem::path file = dir.path() / "Quaverly take.mp4";
  finish(0, file);
  EXPECT_EQ(dragged, std::vector<std::filesystem::path>{file});
  EXPECT_FALSE(a().pointer_state.press.has_value());
  button(false);  // the release queued behind the drag
  EXPECT_TRUE(asked.empty()) << "is no click";
}

TEST_F(VideoButtonTest, AFailedVideoThatAClickOrADragWaitedForIsToldAndTheDragEnds) {
  std::vector<std::string> told;
  a().take_export.show_failure = [&](const std::string &text) {
    told.push_back(text + (a().modal ? " (modal)" : ""));
  };
  open();
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  button(false);
  ASSERT_EQ(jobs.size(), 1u);
  deliver(0, std::unexpected("No space left on device"));
  EXPECT_EQ(told, std::vector<std::string>{"The video was not saved: No space left on device. (modal)"});
  EXPECT_FALSE(a().modal);
  EXPECT_TRUE(asked.empty());

  // The failed render is not kept, so the next press starts a second job. This time the press
  // turns into a drag that is waiting when the failure arrives.
  told.clear();
  button(true);
  move_to(Point{video.x + 5, video.y});
  ASSERT_EQ(jobs.size(), 2u);
  deliver(1, std::unexpected("No space left on device"));
  EXPECT_EQ(told, std::vector<std::string>{"The video was not saved: No space left on device. (modal)"});
  EXPECT_FALSE(a().pointer_state.press.has_value()) << "the box took the release";
  // The pointer is now 9 pixels from where the press began, which would count as a drag if that
  // press were still held.
  move_to(Point{video.x + 9, video.y});
  EXPECT_EQ(jobs.size(), 2u) << "no new render for the drag that ended";
  button(false);
  EXPECT_TRUE(asked.empty()) << "is no click";
  EXPECT_TRUE(dragged.empty());
}

}  // namespace
