// The main window over Qt: frameless, per-pixel alpha, off taskbars and
// pagers, drawn only by the presenter; its events go to the App's window
// handler through the loop driver.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/window_rules.h"
#include "shell/window_system.h"

class LoopDriver;
class QWindow;

// Created but not shown, at the size given.
std::expected<std::shared_ptr<MainWindow>, std::string> make_qt_main_window(LoopDriver &driver, LogicalSize size);

// The Qt window of one that make_qt_main_window made.
QWindow &qt_window_of(MainWindow &window);
