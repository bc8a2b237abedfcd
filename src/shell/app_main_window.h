// The main window as the App drives it: showing, hiding, sizing for the
// layout, pinning and drawing.
#pragma once

#include "display/draw.h"
#include "music/model.h"

struct App;

// The layout the model's settings ask for.
Layout model_layout(const Model &model);

void show_window(App &app, bool from_tray);
void hide_window(App &app);
void fit_window(App &app, double now_ms);
void set_layout(App &app, bool wide);
// After the caller has flipped the model's pinned flag.
void toggle_pin(App &app);
void redraw(App &app);
