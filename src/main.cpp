// The program: a second start hands its message to the running instance and
// ends (with a message when the instance is there but cannot be reached); a
// start without a display ends with a message; the first one prepares its
// folders, markers, takes folder, sound and settings in a fixed order, then
// runs the App until it is told to quit.
#include <xcb/xcb.h>

#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_folder.h"
#include "base/fault_report.h"
#include "base/file_handle.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "export/takes_folder.h"
#include "music/chords.h"
#include "music/midi_input.h"
#include "music/model.h"
#include "music/settings.h"
#include "shell/app_event_proxy.h"
#include "shell/app_single_instance.h"
#include "shell/qt/qt_event_loop.h"
#include "shell/qt/qt_message_hook.h"
#include "shell/session_end.h"
#include "shell/single_instance.h"
#include "sound/audio_shared.h"
#include "sound/output_layer.h"
#include "sound/output_supervisor.h"
#include "sound/piano_loader.h"
#include "sound/pulse_layer.h"

namespace {

// The default output device's rate, asked on the piano loader's thread
// through a layer of its own, made at the first question.
DefaultRateQuery default_rate_query() {
  auto layer = std::make_shared<std::unique_ptr<AudioLayer>>();
  return [layer]() -> std::optional<double> {
    if (!*layer) *layer = make_pulse_layer();
    const std::optional<OutputDevice> device = (*layer)->default_output_device();
    if (!device) return std::nullopt;
    const auto config = (*layer)->default_output_config(*device);
    if (!config) return std::nullopt;
    return static_cast<double>(config->sample_rate);
  };
}

// Why the X display the toolkit will use cannot be opened, if it cannot.
// Nothing to check when the user chose another platform.
std::optional<std::string> graphical_session_problem() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr || std::string_view(platform) != "xcb") return std::nullopt;
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "no graphical session (DISPLAY is not set)";
  xcb_connection_t *connection = xcb_connect(display, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return "cannot open the X display \"" + std::string(display) + "\"";
  return std::nullopt;
}

#ifdef QUAVERLY_FAULT_TRIGGER
// Only in the variant the end-to-end tests build: with QUAVERLY_TEST_FAULT in
// the environment, the running program writes through a null pointer that
// the compiler cannot see is null.
[[gnu::noinline]] void write_through_null_for_test() {
  volatile int *volatile target = nullptr;
  *target = 1;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  choose_qt_platform();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::string message = single_instance_message(args);
  switch (hand_off_message(message)) {
    case HandOffResult::delivered:
      return 0;
    case HandOffResult::busy:
      // Running beside it would take its run for a crash at the next start.
      std::fprintf(stderr, "Quaverly: an instance is running but does not answer; try again in a moment.\n");
      return 1;
    case HandOffResult::no_instance:
      break;
  }
  if (message == "quit") return 0;
  // Before the run marker: without a display the event loop cannot be made,
  // and the toolkit would end the process with advice that does not apply.
  if (const std::optional<std::string> problem = graphical_session_problem()) {
    std::fprintf(stderr, "Quaverly: %s; start it from a desktop session.\n", problem->c_str());
    return 1;
  }

  const std::filesystem::path data_dir = app_data_dir();
  init_crash_folder(data_dir);
  std::atexit(exit_hook);
  install_session_end_handlers();
  install_panic_hook();
  install_qt_message_hook();
  // A stack overflow on the main thread is reported too. Threads that the
  // libraries start themselves (the toolkit's, the sound server's, the
  // codecs') have no alternate stack: an overflow on one of them ends the
  // process without a report.
  keep_signal_stack();
  install_fault_handlers(crash_dir());
  // Only a start that goes on running gets here. It clears what earlier runs
  // left in the takes folder, unless an instance running beside it still
  // uses it; the hold keeps a later start from clearing this run's files.
  const std::optional<UniqueFd> takes_hold = claim_takes_folder();

  AudioSetup audio = create_audio();
  const std::shared_ptr<AudioShared> shared = audio.handle.shared;
  spawn_audio_control(std::move(audio.receiver), shared).detach();
  // FFmpeg's libraries hold the dynamic loader's lock for tens of
  // milliseconds while they load, and the toolkit loads its plugins under
  // the same lock as it starts: the loader waits until the tray icon is up.
  std::promise<void> piano_start;
  spawn_piano_loader(shared, default_rate_query(), piano_start.get_future().share());

  Model model(audio.handle, data_dir);
  load_settings(model);
  store_audio_settings(*shared, model.saved.bpm, model.saved.volume);
  fill_midi_note_map();
  rebuild_chords(key_state(model));

  QtEventLoop loop(argc, argv);
#ifdef QUAVERLY_FAULT_TRIGGER
  if (std::getenv("QUAVERLY_TEST_FAULT") != nullptr) QTimer::singleShot(0, write_through_null_for_test);
#endif
  spawn_midi_watch([proxy = loop.proxy()](const MidiEvent &event) { forward_midi_event(proxy, event); },
                   audio.handle);
  // The loop's first turn makes the window and the tray icon; the next one
  // lets the loader go.
  QTimer::singleShot(0, [&piano_start] { QTimer::singleShot(0, [&piano_start] { piano_start.set_value(); }); });
  // A query of its own: the loader's is asked on the loader's thread.
  const int code = loop.run(std::move(model), default_rate_query());
  if (code != 0) internal_error("run: the event loop ended with code " + std::to_string(code));
  // Other threads still run: no static destructor may.
  end_process(0);
}
