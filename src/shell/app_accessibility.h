// The accessibility tree as the App drives it: publishing the last frame's
// tree and carrying out what a reader asks.
#pragma once

#include "shell/app_events.h"

struct App;

// Publishes the last frame's tree when it differs from the one sent, or
// when forced; a tree no reader took is not counted as sent.
void update_accessibility(App &app, bool forced);

void on_accessibility(App &app, const AppEvent::Accessibility &event);
