/*
 * Turns the present take into an MPEG-4 file on a thread of its own and hands the result back to
 * the model. prepare_video_file returns the stored video while its key still matches, else packs a
 * job and starts a render; export_take_video builds scene, sound and file from that job and passes
 * the outcome to the job's deliver callback. on_video_made takes such an outcome, stores it if the
 * model's key is unchanged, and serves the save dialog or drag that waited. The key ties the two
 * sides together: settings may change during a render, so a result counts only when its key equals
 * the model's present one.
 */
#include "export/video_job.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/spawn_thread.h"
#include "display/text.h"
#include "export/mp4_encoder.h"
#include "export/takes_folder.h"
#include "music/take_playback.h"
#include "sound/offline_render.h"
#include "sound/resampler.h"

namespace fs = std::filesystem;

namespace {

// At four bytes a pixel this admits 4096 x 4096 exactly; one more column is refused.
constexpr uint64_t kLogoPixelLimit = 64ull * 1024 * 1024;  // bytes of decoded pixels

// The take's video, made of the job's copies only; why not when it was not
// made.
std::expected<fs::path, std::string> make_take_video(const VideoJob &job, const VideoRenderer &render) {
  TextContext text = build_font_collection();
  const double pass = video_pass_seconds(job.events, job.loop_seconds);
  // A logo that does not decode stops nothing: the scene is then made with none.
  const std::optional<DecodedImage> logo = decode_logo_png(embedded_logo_png());
  const VideoScene scene = make_video_scene(job.events, job.loop_seconds, job.tonic, job.minor, job.knob, logo);

  refresh_piano_for_default_device(*job.audio, job.default_rate);
  std::vector<RenderChord> chords;
  chords.reserve(scene.events.size());
  for (const TakeEvent &event : scene.events) chords.push_back(take_render_form(event));
  // Squared, so volume 0.5 plays at gain 0.25.
  const auto gain = static_cast<float>(job.volume * job.volume);
  StereoSample audio = render_take_with_slots(chords, 2.0 * pass + kVideoEndCardSeconds,
                                              piano_slots_for_keys(*job.audio, take_keys(chords), kVideoAudioRate),
                                              gain, kVideoAudioRate);
  fade_out_video_audio(audio.left, audio.right);
  // The encoder reads two floats per audio frame, left then right: frame 3 sits at 6 and 7.
  std::vector<float> interleaved(2 * audio.left.size());
  for (size_t i = 0; i < audio.left.size(); ++i) {
    interleaved[2 * i] = audio.left[i];
    interleaved[2 * i + 1] = audio.right[i];
  }
  // Both channels are in the interleaved copy now, so they need not be held through the long
  // render.
  audio = {};

  const std::optional<fs::path> folder = new_export_folder();
  if (!folder) return std::unexpected("no folder for it could be made in the takes folder");
  // Under its own name only once complete: a quit or a failure halfway
  // leaves no file that looks like a video.
  const fs::path part = *folder / kVideoPartName;
  fs::path path = *folder / kVideoFileName;

  // The callback borrows scene and text, locals that must outlive the render call; it must not be
  // kept beyond it.
  const VideoFrameSource frames{scene.first_frame, scene.end_frame, [&scene, &text](double t) {
                                  DrawList list;
                                  build_video_frame(scene, text, t, list);
                                  return list;
                                }};
  Mp4Result made = render(part, interleaved, scene.end_frame, make_video_gamma_table(), frames, *job.progress);
  if (made) {
    std::error_code error;
    // A failed rename becomes a failed video, so the part file is cleared away below like that of
    // a failed render.
    fs::rename(part, path, error);
    if (error) made = std::unexpected(error.message());
  }
  if (made) return path;
  std::error_code ignored;
  // File before folder, since a folder that still holds something is not removed. Errors here are
  // dropped to keep the first reason for the caller.
  fs::remove(part, ignored);
  fs::remove(*folder, ignored);  // only when nothing else is in it
  return std::unexpected(std::move(made.error()));
}

}  // namespace

// On false the job is gone and its deliver is not called, so the caller must take back its own
// rendering mark.
bool spawn_video_thread(VideoJob job) {
  std::optional<std::thread> thread =
      spawn_thread("video", [job = std::move(job)]() mutable { export_take_video(std::move(job)); });
  if (!thread) return false;
  // One render at a time is guarded by the model; nothing waits for it.
  thread->detach();
  return true;
}

// Must fill the same fields as the overload for the model: a setting that alters the picture or
// sound but is missing here would let an outdated video pass as current.
VideoKey video_key(const VideoJob &job) {
  return VideoKey{.take_version = job.take_version,
                  .tonic = job.tonic,
                  .minor = job.minor,
                  .knob = job.knob,
                  .volume = job.volume,
                  .loop_seconds = job.loop_seconds};
}

VideoKey video_key(const Model &model) {
  return VideoKey{.take_version = model.take_version,
                  .tonic = model.saved.tonic,
                  .minor = model.saved.minor,
                  .knob = model.saved.knob,
                  .volume = model.saved.volume,
                  .loop_seconds = model.loop_seconds};
}

bool current_video_made(const Model &model) {
  return model.video_file.has_value() && model.video_key == video_key(model);
}

std::string video_not_saved_text(std::string_view why) {
  return "The video was not saved: " + std::string(why) + ".";
}

// A path means the file is ready now. None covers a render under way, one just started and nothing
// to make; model.video_rendering tells the first two from the last.
std::optional<fs::path> prepare_video_file(Model &model, const VideoStart &start) {
  if (current_video_made(model)) {
    std::error_code error;
    if (fs::is_regular_file(*model.video_file, error)) return model.video_file;
    // The file was removed behind our back: the take's video is made again.
  }
  if (model.video_rendering || model.record_state != RecordState::TakePresent || model.take.empty()) {
    return std::nullopt;
  }
  VideoJob job{
      .deliver = start.deliver,
      .events = model.take,
      .tonic = model.saved.tonic,
      .minor = model.saved.minor,
      .audio = model.audio_handle.shared,
      .default_rate = start.default_rate,
      .loop_seconds = model.loop_seconds,
      .volume = model.saved.volume,
      .knob = model.saved.knob,
      .progress = model.video_progress,
      .take_version = model.take_version,
  };
  model.video_rendering = true;
  // Reset before the thread starts: a finished render leaves 1000 here, and a later reset could
  // wipe out the new one's progress.
  model.video_progress->store(0, std::memory_order_relaxed);
  // With no start function or a failed start, no result will come to clear the mark, and it would
  // block every later render.
  if (!start.start || !start.start(std::move(job))) model.video_rendering = false;
  return std::nullopt;
}

void on_video_made(Model &model, const VideoMade &made, const VideoStart &start, const VideoWaiters &waiters) {
  // Cleared first, because prepare_video_file below refuses to start while it is set.
  model.video_rendering = false;
  const bool current = made.key == video_key(model);
  if (!made.file) {
    log_and_print("[video] not made: " + made.file.error());
  } else if (current) {
    model.video_file = *made.file;
    model.video_key = made.key;
  }
  // Takes the request out so that it is served once; it is put back below only if another render
  // begins.
  const bool dialog = std::exchange(model.video_dialog_pending, false);
  const bool drag = waiters.drag_waiting && waiters.drag_waiting();
  if (!current) {
    // What waits asked for the video of the take and settings as they are
    // now, which this render, made or not, was not: that is the stored
    // video when the settings went back to it, else a new render.
    if (!dialog && !drag) return;
    if (!prepare_video_file(model, start)) {
      // If no render started, the request is dropped rather than left waiting for a result that
      // will not come.
      model.video_dialog_pending = dialog && model.video_rendering;
      return;
    }
  } else if (!made.file) {
    // The player believes the video is on its way: it is not.
    if ((dialog || drag) && waiters.show_failure) waiters.show_failure(video_not_saved_text(made.file.error()));
    return;
  }
  // Reached with a video just made or the stored one; by now the take itself may be gone.
  if (model.record_state != RecordState::TakePresent) return;
  if (dialog && waiters.save_dialog) waiters.save_dialog();
  if (waiters.drag_out) waiters.drag_out();
}

Mp4Result render_take_video_file(const fs::path &path, std::span<const float> audio, uint64_t total_frames,
                                 const VideoGammaTable &gamma, const VideoFrameSource &frames,
                                 VideoProgress &progress) {
  // Written on the encoder thread, which has ended when the render returns.
  std::string failure;
  // The render learns only success or failure from the encoder body, so the reason travels through
  // the captured string.
  const EncoderBody encoder = [&failure](const EncoderJob &in) {
    const Mp4Result written = video_writer_thread(in);
    if (!written) failure = written.error();
    return written.has_value();
  };
  if (render_take_video(path, audio, total_frames, gamma, frames, progress, encoder)) return {};
  return std::unexpected(std::move(failure));
}

std::optional<DecodedImage> decode_logo_png(std::span<const uint8_t> png) {
  // Wraps the caller's bytes without copying, so png must stay valid until the return.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(png.data()),
                                             static_cast<qsizetype>(png.size()));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer, "png");
  // The header says how much the pixels take before any is decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  const uint64_t width = static_cast<uint64_t>(size.width()), height = static_cast<uint64_t>(size.height());
  // Each side has its own cap: 65536 x 1 is refused though it needs only 256 KiB.
  if (width > 65535 || height > 65535 || width * height * 4 > kLogoPixelLimit) return std::nullopt;
  const QImage image = reader.read().convertToFormat(QImage::Format_RGBA8888);
  // A failed read gives a null image, which stays null through the conversion. The size must match
  // the header's because the copy below relies on it.
  if (image.isNull() || static_cast<uint64_t>(image.width()) != width ||
      static_cast<uint64_t>(image.height()) != height) {
    return std::nullopt;
  }
  auto pixels = std::make_shared<std::vector<uint8_t>>(width * height * 4);
  // Row by row, so the result is tightly packed whatever the image's line stride.
  for (uint64_t y = 0; y < height; ++y) {
    std::memcpy(pixels->data() + y * width * 4, image.constScanLine(static_cast<int>(y)), width * 4);
  }
  return DecodedImage{static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(pixels)};
}

// Delivers failures too, on the calling thread. The key comes from the job, which says what was
// rendered even if the model has moved on.
void export_take_video(VideoJob job, const VideoRenderer &render) {
  VideoMade made{make_take_video(job, render), video_key(job)};
  if (job.deliver) job.deliver(std::move(made));
}
