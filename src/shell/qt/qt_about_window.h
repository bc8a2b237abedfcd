// The About window over Qt: an ordinary framed window drawn only by the
// presenter, whose events go to the App's About handler, and the opening of
// its links in the system's browser.
#pragma once

#include "shell/about_shell.h"
#include "shell/about_window.h"

class LoopDriver;

AboutShell qt_about_shell(LoopDriver &driver);
