// The take's video, made in the background: the main thread hands a copy of
// the take to the thread "video", which renders the audio and every frame
// into a fresh export folder and hands the file back; the main thread keeps
// it for that version of the take and carries out what was waiting for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/mp4_encoder.h"
#include "export/video_pipeline.h"
#include "export/video_scene.h"
#include "music/model.h"
#include "music/take_event.h"
#include "music/video_state.h"
#include "sound/audio_shared.h"
#include "sound/piano_loader.h"

// What a render gives back: the file, or why it was not made.
struct VideoMade {
  std::expected<std::filesystem::path, std::string> file;
  VideoKey key;  // what it was made from
};

// Hands a result to the main thread, from any thread; a loop that has ended
// drops it.
using VideoDelivery = std::function<void(VideoMade)>;

// Everything the thread needs, copied out of the Model so that it never
// touches it.
struct VideoJob {
  VideoDelivery deliver;
  std::vector<TakeEvent> events;
  int32_t tonic = 0;
  bool minor = false;
  std::shared_ptr<AudioShared> audio;  // for the piano samples
  DefaultRateQuery default_rate;
  double loop_seconds = 0.0;
  double volume = 0.0;
  int32_t knob = 0;
  std::shared_ptr<VideoProgress> progress;
  uint64_t take_version = 0;
};

// What the job's video is made from, and what the current take's video would
// be made from now.
VideoKey video_key(const VideoJob &job);
VideoKey video_key(const Model &model);

// Whether the model holds a video made from the take and settings as they
// are now (whether its file is still there is for prepare_video_file).
bool current_video_made(const Model &model);

// Starts the thread that runs the job; false when it could not start.
using StartVideoThread = std::function<bool(VideoJob job)>;

// The product's start: export_take_video on a detached thread "video".
bool spawn_video_thread(VideoJob job);

// What the main thread needs to start a render.
struct VideoStart {
  VideoDelivery deliver;
  DefaultRateQuery default_rate;
  StartVideoThread start;  // empty: no render can start
};

// The current take's finished video, when it was made from the take and the
// settings as they are now and still exists; otherwise starts a render
// (unless one runs already or there is no take with events) and gives none.
// Main thread.
std::optional<std::filesystem::path> prepare_video_file(Model &model, const VideoStart &start);

// What may wait for a video: carried out once it is usable, told when it
// failed.
struct VideoWaiters {
  std::function<void()> save_dialog;  // only when a click asked for it
  std::function<void()> drag_out;     // always: it looks for a drag itself
  // Whether a drag is waiting for the video; a failure ends its wait.
  std::function<bool()> drag_waiting;
  // Tells the player that a video they waited for was not saved.
  std::function<void(const std::string &text)> show_failure;
};

// What the player is told when the video they waited for was not made.
std::string video_not_saved_text(std::string_view why);

// A render's result arrived: keeps the file when it was made from the
// current take as it is now (its key) and carries out the waiting dialog and
// drag. A result made from anything else that a click or a drag was waiting
// for is answered with the stored video when that was made from the take as
// it is now, else the current take's render starts and they go on waiting.
// A failure is
// logged, and told to the player when a click or a drag waited for it.
// Main thread.
void on_video_made(Model &model, const VideoMade &made, const VideoStart &start, const VideoWaiters &waiters);

// Makes the file at path from the audio and the frames; done when it was
// finished, else why not.
using VideoRenderer = std::function<Mp4Result(const std::filesystem::path &path, std::span<const float> audio,
                                              uint64_t total_frames, const VideoGammaTable &gamma,
                                              const VideoFrameSource &frames, VideoProgress &progress)>;

// render_take_video with the MPEG-4 encoder, with the encoder's reason when
// it failed.
Mp4Result render_take_video_file(const std::filesystem::path &path, std::span<const float> audio,
                                 uint64_t total_frames, const VideoGammaTable &gamma, const VideoFrameSource &frames,
                                 VideoProgress &progress);

// The end card's logo, decoded with at most 64 MiB of pixels; none when it
// does not decode.
std::optional<DecodedImage> decode_logo_png(std::span<const uint8_t> png);

// The body of the thread "video": the take played twice with its audio at
// 48000 Hz, faded out over the last second, rendered by `render` into a
// fresh export folder under a temporary name, which becomes kVideoFileName
// once the file is complete; a failed render leaves neither the file nor its
// folder. Delivers the result once everything the render used is released.
void export_take_video(VideoJob job, const VideoRenderer &render = render_take_video_file);
