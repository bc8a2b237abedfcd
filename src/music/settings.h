// The saved settings and their file, "settings.json" in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct Model;

// The settings that "settings.json" keeps, in the file's key order. The
// member initialisers are the values every failed or missing setting takes.
struct Saved {
  int32_t tonic = 1;  // pitch class 0..11, C = 0
  bool minor = true;
  int32_t knob = -3;  // -5..5
  bool bass = true;
  bool quantize = true;
  int32_t bpm = 120;     // 60..200
  double volume = 0.8;   // 0..1
  bool wide = false;     // wide layout
  bool showInDock = true;  // kept and written back; nothing else reads it

  bool operator==(const Saved &) const = default;
};

// Settings file text to settings: any failure of the text gives the defaults.
Saved parse_settings(std::string_view text);
// The file text of the settings: two-space indented, no final newline.
std::string settings_text(const Saved &saved);

// Reads data_dir/settings.json into model.saved; any failure gives the
// defaults, and so does anything there but a regular file of at most 64 KiB.
void load_settings(Model &model);
// The temporary file through which this process replaces
// data_dir/settings.json: "settings-<pid>.tmp" in the same folder.
std::filesystem::path settings_temporary_path(const std::filesystem::path &data_dir);
// Replaces data_dir/settings.json through this process's temporary file,
// which is on the disk before it is renamed. A failure leaves the existing
// file as it was, removes the temporary file and logs one line.
void save_settings(const Model &model);
