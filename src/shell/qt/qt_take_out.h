// The take export's seams over Qt: the system's save dialog and the drag of
// a file out of the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "export/take_out.h"

class QDrag;
class QObject;

// A QFileDialog of its own (no parent) in save mode, opened in the folder
// given, else in the home folder.
SaveDialog qt_save_dialog();

// A parentless plain-text QMessageBox titled with the product's name.
FailureMessage qt_failure_message();

// Asks the X server for the button (Qt's view lags behind the queued
// events), else Qt; drags through QDrag.
DragOut qt_drag_out();

// The drag of one file, not yet started: its URL as text/uri-list and the
// image as its pixmap. Qt deletes it once it has run.
QDrag *new_file_drag(QObject *source, const std::filesystem::path &file, std::span<const uint8_t> rgba);

// Runs the drag, offering a copy only, until it is dropped or cancelled.
void run_file_drag(QDrag *drag);
