#include "shell/tray_menu.h"

#include <string>
#include <utility>

#include "music/recording.h"
#include "music/settings.h"
#include "music/take_playback.h"

namespace {

// The grid and the pull of finalize_take's quantizing, as the menu states them.
constexpr int kQuantizeGrid = 8;
constexpr int kQuantizePullPercent = 70;

TrayMenuItem item(std::string id, std::string label, uint8_t check) {
  return {std::move(id), std::move(label), true, check};
}

TrayMenuItem separator() { return {std::nullopt, "", true, kMenuPlain}; }

uint8_t mark(bool on) { return on ? kMenuChecked : kMenuUnchecked; }

// Rebuilds the present take under the quantize setting just changed; a take
// that was playing starts again from its beginning.
void requantize_take(Model &model) {
  if (model.record_state != RecordState::TakePresent || model.raw_take.empty()) return;
  const bool was_playing = model.playing;
  if (was_playing) toggle_playback(model);  // stops
  finalize_take(model);
  if (was_playing) toggle_playback(model);  // starts only with a take present that is not empty
}

}  // namespace

bool operator==(const TrayMenuItem &a, const TrayMenuItem &b) {
  if (!a.id || !b.id) return !a.id && !b.id;
  return a.enabled == b.enabled && a.id == b.id && a.label == b.label && a.check == b.check;
}

std::vector<TrayMenuItem> tray_menu_items(const Model &model) {
  const bool wide = model.saved.wide;
  return {
      item("tall", "Tall layout", mark(!wide)),
      item("wide", "Wide layout", mark(wide)),
      separator(),
      item("quantize",
           "Quantize takes: 1/" + std::to_string(kQuantizeGrid) + ", " +
               std::to_string(kQuantizePullPercent) + "%",
           mark(model.saved.quantize)),
      separator(),
      item("updates", "Check for Updates\u2026", kMenuPlain),
      item("about", "About Quaverly", kMenuPlain),
      separator(),
      item("quit", "Quit Quaverly", kMenuPlain),
  };
}

void build_tray_menu(const Model &model, std::vector<TrayMenuItem> &menu_cache,
                     const TrayMenuBuilder &builder) {
  std::vector<TrayMenuItem> items = tray_menu_items(model);
  if (items == menu_cache) return;
  builder.begin();
  for (const TrayMenuItem &entry : items) {
    if (!entry.id) {
      builder.add_separator();
    } else if (entry.check == kMenuPlain) {
      builder.add_item(*entry.id, entry.label, entry.enabled);
    } else {
      builder.add_check_item(*entry.id, entry.label, entry.enabled, entry.check == kMenuChecked);
    }
  }
  builder.attach();
  menu_cache = std::move(items);
}

void run_menu_command(Model &model, std::string_view id, const MenuCommandHooks &hooks) {
  if (id == "tall") {
    hooks.set_layout(false);
  } else if (id == "wide") {
    hooks.set_layout(true);
  } else if (id == "quantize") {
    model.saved.quantize = !model.saved.quantize;
    save_settings(model);
    requantize_take(model);
  } else if (id == "updates") {
    hooks.start_update_check();
  } else if (id == "about") {
    hooks.show_about_window();
  } else if (id == "quit") {
    hooks.quit();
  }
  hooks.request_redraw();
}
