// The save dialog and the file drag over Qt, on the offscreen platform: a
// timer plays the player's part inside the dialog's own loop.
#include "app_export.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDrag>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "take_out.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class QtExport : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "app_export_test";
    static char *argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // Runs the dialog, calling act on every modal widget that shows up until
  // act says it is done with the dialog.
  std::optional<fs::path> run_dialog(const SaveFileType &type, const std::string &name,
                                     const std::function<bool(QWidget *)> &act) {
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (QWidget *modal = QApplication::activeModalWidget()) {
        if (act(modal)) timer.stop();
      }
    });
    timer.start();
    return qt_save_dialog()(type, name);
  }

  static inline QApplication *app_ = nullptr;
  test_support::TempDir dir;
};

const SaveFileType kWav{"WAV audio", "wav"};

// The file dialog's own accept, which checks the name and may ask a question
// in a loop of its own: run from an event of its own, so that the test's
// timer (which Qt never runs inside itself) goes on ticking meanwhile.
void accept_later(QFileDialog *dialog) {
  QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog *>(dialog)->accept(); });
}

TEST_F(QtExport, TheDialogOffersOneTypeAndTheNameAndReturnsTheChoice) {
  bool seen = false;
  const std::optional<fs::path> chosen = run_dialog(kWav, "my chords.wav", [&](QWidget *w) {
    auto *dialog = qobject_cast<QFileDialog *>(w);
    if (dialog == nullptr) return false;
    seen = true;
    EXPECT_EQ(dialog->parentWidget(), nullptr) << "a top-level window of its own";
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->nameFilters(), QStringList{"WAV audio (*.wav)"});
    EXPECT_EQ(dialog->defaultSuffix(), "wav");
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith("/my chords.wav")) << dialog->selectedFiles().value(0).toStdString();
    // A bare name gets the extension.
    dialog->selectFile(QString::fromStdString((dir.path() / "song").string()));
    accept_later(dialog);
    return true;
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(chosen, dir.path() / "song.wav");
}

TEST_F(QtExport, CancellingGivesNothing) {
  const std::optional<fs::path> chosen = run_dialog({"MIDI", "mid"}, "my chords.mid", [](QWidget *w) {
    auto *dialog = qobject_cast<QFileDialog *>(w);
    if (dialog == nullptr) return false;
    dialog->reject();
    return true;
  });
  EXPECT_FALSE(chosen.has_value());
}

TEST_F(QtExport, AnExistingFileIsReplacedOnlyAfterAYes) {
  const fs::path existing = dir.path() / "old.mp4";
  std::ofstream(existing) << "kept";
  // Name the file, answer No, name it again, answer Yes.
  int step = 0;
  const std::optional<fs::path> chosen = run_dialog({"MPEG-4 video", "mp4"}, "Quaverly take.mp4", [&](QWidget *w) {
    if (!w->isVisible()) return false;
    auto *question = qobject_cast<QMessageBox *>(w);
    auto *dialog = qobject_cast<QFileDialog *>(w);
    if (dialog != nullptr && (step == 0 || step == 2)) {
      ++step;
      dialog->selectFile(QString::fromStdString(existing.string()));
      accept_later(dialog);
    } else if (question != nullptr && (step == 1 || step == 3)) {
      question->button(step == 1 ? QMessageBox::No : QMessageBox::Yes)->click();
      ++step;
    }
    return step == 4;
  });
  EXPECT_EQ(step, 4) << "asked twice";
  EXPECT_EQ(chosen, existing);
}

TEST_F(QtExport, TheDragOffersTheFileAsAUrlWithTheImageAndACopyOnly) {
  QObject source;
  const std::vector<uint8_t> rgba = drag_image();
  QDrag *drag = new_file_drag(&source, "/tmp/a folder/my chords.wav", rgba);
  ASSERT_NE(drag->mimeData(), nullptr);
  EXPECT_EQ(drag->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile("/tmp/a folder/my chords.wav")});
  EXPECT_EQ(drag->mimeData()->data("text/uri-list").toStdString(), "file:///tmp/a%20folder/my%20chords.wav\r\n");
  const QImage image = drag->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(image.size(), QSize(32, 32));
  for (int y = 0; y < 32; ++y) {
    const uint8_t *row = image.constScanLine(y);
    EXPECT_EQ(std::vector<uint8_t>(row, row + 32 * 4), std::vector<uint8_t>(&rgba[y * 32 * 4], &rgba[(y + 1) * 32 * 4]))
        << "row " << y;
  }
  const QPointer<QDrag> running = drag;
  run_file_drag(drag);  // offscreen: over at once
  ASSERT_FALSE(running.isNull()) << "deleted later, not at once";
  EXPECT_EQ(running->supportedActions(), Qt::CopyAction);
  EXPECT_EQ(running->defaultAction(), Qt::CopyAction);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(running.isNull()) << "Qt deletes the drag once it has run";
}

TEST_F(QtExport, WithoutAPressedButtonNoDragStarts) {
  EXPECT_FALSE(qt_drag_out().button_held());
}

}  // namespace
