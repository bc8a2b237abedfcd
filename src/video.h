// The take's video, made in the background: the main thread hands a copy of
// the take to the thread "video", which renders the audio and every frame
// into a fresh export folder and hands the file back; the main thread keeps
// it for that version of the take and carries out what was waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio.h"
#include "audio_piano.h"
#include "model.h"
#include "video_pipeline.h"
#include "video_scene.h"

// What a render gives back: the file, none when it was not made.
struct VideoMade {
  std::optional<std::filesystem::path> path;
  uint64_t take_version = 0;  // of the take it was made from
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

// The current take's finished video when it still exists; otherwise starts
// a render (unless one runs already or there is no take with events) and
// gives none. Main thread.
std::optional<std::filesystem::path> prepare_video_file(Model &model, const VideoStart &start);

// What may wait for a video, called once it is usable.
struct VideoWaiters {
  std::function<void()> save_dialog;  // only when a click asked for it
  std::function<void()> drag_out;     // always: it looks for a drag itself
};

// A render's result arrived: keeps the file when it is of the current take
// and carries out the waiting dialog and drag. A result of an older take
// that a click was waiting for starts the current take's render, and the
// click goes on waiting. A failure is logged. Main thread.
void on_video_made(Model &model, const VideoMade &made, const VideoStart &start, const VideoWaiters &waiters);

// Makes the file at path from the audio and the frames; true when it was
// finished.
using VideoRenderer = std::function<bool(const std::filesystem::path &path, std::span<const float> audio,
                                         uint64_t total_frames, const VideoGammaTable &gamma,
                                         const VideoFrameSource &frames, VideoProgress &progress)>;

// render_take_video with the MPEG-4 encoder.
bool render_take_video_file(const std::filesystem::path &path, std::span<const float> audio,
                            uint64_t total_frames, const VideoGammaTable &gamma, const VideoFrameSource &frames,
                            VideoProgress &progress);

// The end card's logo, decoded with at most 64 MiB of pixels; none when it
// does not decode.
std::optional<DecodedImage> decode_logo_png(std::span<const uint8_t> png);

// The body of the thread "video": the take played twice with its audio at
// 48000 Hz, faded out over the last second, rendered by `render` into a
// fresh export folder; delivers the result once everything the render used
// is released.
void export_take_video(VideoJob job, const VideoRenderer &render = render_take_video_file);
