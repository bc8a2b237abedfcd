// The About window: a small ordinary window with a title bar that shows the
// About view, redrawn about 30 times a second while it is open, whose web
// address opens the maker's page. The window system and the system's URL
// handler are seams (about_shell.h); what happens around them is here.
#pragma once

struct App;
struct WindowEvent;

// Opens the About window, or redraws, shows and focuses the open one; both
// restart the face's animation. A window that cannot be made shows nothing.
void show_about_window(App &app);

// Close requests, pointer moves, left-button presses on the web address and
// redraw requests of the About window; everything else is ignored, and so is
// every event while no About window is open.
void about_window_event(App &app, const WindowEvent &event);
