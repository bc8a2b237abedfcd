#include "shell/app_take_export.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "display/draw.h"
#include "export/midi_export.h"
#include "export/take_out.h"
#include "export/video_job.h"
#include "export/wav_export.h"
#include "shell/app.h"
#include "shell/app_events.h"
#include "shell/pointer.h"

namespace {

void on_video_made(App &app, const VideoMade &made);

VideoStart video_start(App &app) {
  return VideoStart{
      .deliver =
          [proxy = app.proxy](VideoMade made) {
            send_or_drop(proxy, AppEvent{AppEvent::Run{[made = std::move(made)](App &a) { on_video_made(a, made); }}});
          },
      .default_rate = app.take_export.default_rate,
      .start = app.take_export.start_video,
  };
}

std::optional<std::filesystem::path> prepare_video_file(App &app) {
  return prepare_video_file(app.model, video_start(app));
}

// A drag that began on the Video button while it rendered, still waiting
// for the file.
bool video_drag_waiting(const App &app) {
  const std::optional<PointerPress> &press = app.pointer_state.press;
  return press && press->target.kind == HitKind::Video && press->moved && !press->dragged_out;
}

// A drag that began on the Video button while it rendered drags the file.
void continue_video_drag(App &app) {
  if (!video_drag_waiting(app)) return;
  const std::optional<std::filesystem::path> file = prepare_video_file(app);
  if (!file || !app.pointer_state.press) return;
  app.pointer_state.press->dragged_out = true;
  drag_file_out(*file, app.window != nullptr, app.take_export.drag_out, app.modal);
  // The drag loop took the button's release: no click may follow.
  app.pointer_state.press.reset();
}

// The message box takes the button's release, as a drag's loop does: a drag
// that waited ends here, so that its next move starts no render.
void show_video_failure(App &app, const std::string &text) {
  if (video_drag_waiting(app)) app.pointer_state.press.reset();
  if (!app.take_export.show_failure) return;
  const bool was_modal = std::exchange(app.modal, true);
  app.take_export.show_failure(text);
  app.modal = was_modal;
}

void on_video_made(App &app, const VideoMade &made) {
  on_video_made(app.model, made, video_start(app),
                VideoWaiters{.save_dialog = [&app] { save_take_dialog(app, HitKind::Video); },
                             .drag_out = [&app] { continue_video_drag(app); },
                             .drag_waiting = [&app] { return video_drag_waiting(app); },
                             .show_failure = [&app](const std::string &text) { show_video_failure(app, text); }});
}

}  // namespace

std::optional<std::filesystem::path> prepare_take_file(App &app, HitKind kind) {
  switch (kind) {
    case HitKind::Audio: return export_wav(app.model, app.take_export.default_rate);
    case HitKind::Midi: return export_midi(app.model);
    case HitKind::Video: return prepare_video_file(app);
    default: return std::nullopt;
  }
}

void save_take_dialog(App &app, HitKind kind) {
  if (const std::optional<std::filesystem::path> file = prepare_take_file(app, kind)) {
    save_through_dialog(*file, kind, app.take_export, app.modal);
  } else if (kind == HitKind::Video && app.model.video_rendering) {
    // The dialog opens when the video is made.
    app.model.video_dialog_pending = true;
  }
}
