// The App's side of the pointer's and the tray menu's rules: the hooks they
// call back through and the window they see.
#pragma once

#include "shell/pointer.h"
#include "shell/tray_menu.h"

struct App;

PointerHooks pointer_hooks(App &app);
PointerWindow pointer_window(App &app);
MenuCommandHooks menu_hooks(App &app);
