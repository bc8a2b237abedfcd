/*
 * Builds the callbacks through which a take leaves the program: choosing where to save it, telling
 * of a failure, and dragging it out as a file. The dialog, the message box and the drag each run a
 * nested event loop, so the caller gets control back only when the user is done. File names cross
 * between std::filesystem and Qt as bytes in Qt's file name encoding, not as display text.
 */
#include "shell/qt/qt_take_out.h"

#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QUrl>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/version.h"
#include "shell/qt/qt_x11.h"

namespace fs = std::filesystem;

namespace {

// Waits for the server's answer, one round trip. No connection, no screen and no reply all fall
// through to the button state that Qt last recorded.
bool left_button_held() {
  // Other platforms (offscreen among them) may answer with no connection.
  xcb_connection_t *connection = x_connection();
  if (connection != nullptr) {
    const xcb_screen_t *screen = first_screen(connection);
    if (screen != nullptr) {
      xcb_query_pointer_reply_t *reply =
          xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr);
      if (reply != nullptr) {
        const bool held = (reply->mask & XCB_BUTTON_MASK_1) != 0;
        // xcb hands the reply to its caller as malloc memory, so the mask has to be read before
        // this.
        free(reply);
        return held;
      }
    }
  }
  return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton);
}

}  // namespace

SaveDialog qt_save_dialog() {
  return [](const SaveFileType &type, const std::string &default_name,
            const std::optional<fs::path> &folder) -> std::optional<fs::path> {
    QFileDialog dialog;
    // Left to itself Qt opens the folder the program was started from, or
    // wherever a dialog of this process or an earlier run last went.
    dialog.setDirectory(folder ? QFile::decodeName(QByteArray::fromStdString(folder->string())) : QDir::homePath());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The extension carries no dot of its own: with "wav", a typed "take" comes back as
    // "take.wav", and the filter below ends in "(*.wav)".
    dialog.setDefaultSuffix(QString::fromStdString(type.extension));
    dialog.setNameFilter(QString::fromStdString(type.name + " (*." + type.extension + ")"));
    dialog.selectFile(QString::fromStdString(default_name));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return fs::path(QFile::encodeName(chosen.front()).toStdString());
  };
}

FailureMessage qt_failure_message() {
  return [](const std::string &text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kProductName.data(), kProductName.size()),
                    QString::fromStdString(text), QMessageBox::Ok, nullptr);
    // The text holds a file name, which may look like markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
}

DragOut qt_drag_out() {
  return DragOut{
      .button_held = left_button_held,
      .drag = [](const fs::path &file, std::span<const uint8_t> rgba) {
        run_file_drag(new_file_drag(qApp, file, rgba));
      },
  };
}

QDrag *new_file_drag(QObject *source, const fs::path &file, std::span<const uint8_t> rgba) {
  auto *data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(file.string())))});
  auto *drag = new QDrag(source);
  drag->setMimeData(data);
  // Wraps the caller's bytes without copying them, so rgba must hold kDragImageSize rows of
  // kDragImageSize * 4 bytes. The copy below gives the pixmap's image pixels of its own, which do
  // not depend on the span.
  const QImage image(rgba.data(), kDragImageSize, kDragImageSize, kDragImageSize * 4, QImage::Format_RGBA8888);
  drag->setPixmap(QPixmap::fromImage(image.copy()));
  return drag;
}

void run_file_drag(QDrag *drag) { drag->exec(Qt::CopyAction, Qt::CopyAction); }
