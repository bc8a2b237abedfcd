// The tray icon over Qt: the icon with its tool tip, its clicks and its menu,
// each sent as an event through the proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "shell/app_event_proxy.h"
#include "shell/window_system.h"

// Shown at once; rgba is a square of kTrayIconSize pixels.
std::unique_ptr<TrayIcon> make_qt_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                            const EventProxy &proxy);
