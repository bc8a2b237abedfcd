// The crash prompt's seams in the program: the question as a message box of
// its own and the desktop's opener for the mail link (the timer that brings
// it up is app_crash_start's).
#pragma once

#include "shell/crash_report.h"

// A parentless QMessageBox in plain text with the information icon, "Send
// report…" as its default button and "Not now" for Escape and the close box;
// QDesktopServices for the link (no shell); os-release and uname for the
// system.
CrashPromptSeams qt_crash_prompt_seams();
