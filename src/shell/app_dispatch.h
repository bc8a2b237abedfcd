// How the App handles what reaches it: the events of the main window and the
// events other threads send.
#pragma once

#include "shell/app_events.h"
#include "shell/window_event.h"

struct App;

void app_window_event(App &app, const WindowEvent &event);
void app_user_event(App &app, AppEvent event);
