// The take's files as the App hands them out: made now, saved through the
// dialog or dragged out, and a video that is still being made.
#pragma once

#include <filesystem>
#include <optional>

#include "display/draw.h"

struct App;

// The take's file of that kind, made now.
std::optional<std::filesystem::path> prepare_take_file(App &app, HitKind kind);

void save_take_dialog(App &app, HitKind kind);
