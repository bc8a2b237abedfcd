// The first resume: the hidden main window, the tray icon, the shell's
// threads and, after a crash, the prompt's timer.
#pragma once

struct App;

// The first call creates the hidden window and the tray icon and starts the
// single-instance server; later calls do nothing.
void app_resumed(App &app);
