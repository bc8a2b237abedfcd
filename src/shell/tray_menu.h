// The tray icon's context menu: the list of items it shows for the model's
// current state, the rule that rebuilds the native menu only when that list
// changed, and the commands its items carry out. The native menu and what
// the commands do to windows are the shell's; it passes them in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "music/model.h"

// `check` values.
inline constexpr uint8_t kMenuUnchecked = 0;
inline constexpr uint8_t kMenuChecked = 1;
inline constexpr uint8_t kMenuPlain = 2;  // no check mark at all

struct TrayMenuItem {
  std::optional<std::string> id;  // none: a separator; else what the chosen item reports
  std::string label;
  bool enabled = true;
  uint8_t check = kMenuPlain;

  // Two separators are equal whatever else they hold; other items are equal
  // when their id, label, enabled and check are.
  friend bool operator==(const TrayMenuItem &a, const TrayMenuItem &b);
};

// The menu for the model's layout and quantize setting, in display order.
std::vector<TrayMenuItem> tray_menu_items(const Model &model);

// How the shell builds a native menu: a fresh empty menu, its items in
// order, then the finished menu replaces the icon's context menu.
struct TrayMenuBuilder {
  std::function<void()> begin;
  std::function<void()> add_separator;
  std::function<void(const std::string &id, const std::string &label, bool enabled)> add_item;
  std::function<void(const std::string &id, const std::string &label, bool enabled, bool marked)>
      add_check_item;
  std::function<void()> attach;
};

// Builds the native menu from the model's items unless they equal
// menu_cache, the items the current native menu was built from; menu_cache
// then holds the new items. An empty cache (a new icon) always builds.
void build_tray_menu(const Model &model, std::vector<TrayMenuItem> &menu_cache,
                     const TrayMenuBuilder &builder);

// What the menu's commands ask of the shell.
struct MenuCommandHooks {
  std::function<void(bool wide)> set_layout;
  std::function<void()> start_update_check;  // as started by the user
  std::function<void()> show_about_window;
  std::function<void()> quit;            // ask the event loop to exit
  std::function<void()> request_redraw;  // of the main window, when it exists
};

// Carries out the menu item with this id: "tall", "wide", "quantize",
// "updates", "about" or "quit"; any other id does nothing. Toggling quantize
// saves the setting and rebuilds a present take under it, restarting its
// playback from the beginning when it was playing. A redraw is requested
// after every command.
void run_menu_command(Model &model, std::string_view id, const MenuCommandHooks &hooks);
