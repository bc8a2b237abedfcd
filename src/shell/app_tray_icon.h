// The tray icon's picture.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t kTrayIconSize = 36;
// The tray icon: a small piano keyboard, 36 x 36 straight RGBA pixels, rows
// top to bottom, near-black on a light theme and light grey otherwise.
std::vector<uint8_t> tray_icon_image(bool light_theme);
