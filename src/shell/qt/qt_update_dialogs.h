// The update check's dialogs over Qt, and the program's update seams.
#pragma once

#include "update/update_check.h"

// Message boxes for a check thread: each is a plain-text QMessageBox with
// the product's name as title, the information icon and no owner, opened on
// the main thread (Qt's widgets live there) while the calling thread waits
// for it to close. The main thread goes on working meanwhile. A box that
// cannot be shown, because the loop has ended, counts as closed ("Later").
UpdateDialogs qt_update_dialogs();

// The build settings, libcurl and the Qt dialogs.
UpdateEnv program_update_env();
