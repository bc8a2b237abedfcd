// The save dialog and the file drag over Qt, on the offscreen platform: a
// timer plays the player's part inside the dialog's own loop.
#include "shell/qt/qt_take_out.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDrag>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export/take_out.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// One QApplication serves the whole suite, because Qt allows a single one at a time, while each
// test gets a folder of its own. A dialog call blocks until the dialog is closed, so a test hands
// its clicks and checks over beforehand as a callback, which a timer runs from the dialog's event
// loop.
class QtExport : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_support::qt_own_folders();
    // QApplication picks its platform in its constructor, so the variable has to be set before
    // that.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static: plain locals would be gone once this function returns.
    static int argc = 1;
    static char name[] = "app_export_test";
    static char *argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // Calls act on every modal widget that shows up until act says it is done.
  static void act_on_modal_widgets(QTimer &timer, const std::function<bool(QWidget *)> &act) {
    timer.setInterval(10);
    // The callback is copied but the timer is held by reference, so the timer must outlive the
    // connection; it does, as destroying the sender ends it. A false from act means "not yet", and
    // the next tick looks again.
    QObject::connect(&timer, &QTimer::timeout, [&timer, act] {
      if (QWidget *modal = QApplication::activeModalWidget()) {
        if (act(modal)) timer.stop();
      }
    });
    timer.start();
  }

  // Runs the dialog in folder, acting on it meanwhile.
  std::optional<fs::path> run_dialog(const SaveFileType &type, const std::string &name,
                                     const std::optional<fs::path> &folder, const std::function<bool(QWidget *)> &act) {
    // The timer cannot tick before an event loop runs, so starting it ahead of the dialog is fine.
    // It dies on return, which keeps a late tick from acting on the next dialog.
    QTimer timer;
    act_on_modal_widgets(timer, act);
    return qt_save_dialog()(type, name, folder);
  }

  static inline QApplication *app_ = nullptr;
  test_support::TempDir dir;
};

const SaveFileType kWav{"WAV audio", "wav"};

// Types the name into the dialog's name field as the player would.
// QFileDialog::selectFile leaves the field alone while it has the keyboard
// focus, which the dialog gets or not depending on what was shown before.
void type_name(QFileDialog *dialog, const fs::path &name) {
  // This is the object name inside Qt's own widget dialog; a native dialog would have no such
  // child. The assertion below leaves only this helper, so the caller's callback carries on after
  // a failure.
  auto *field = dialog->findChild<QLineEdit *>("fileNameEdit");
  ASSERT_NE(field, nullptr);
  field->setText(QString::fromStdString(name.string()));
}

// The file dialog's own accept, which checks the name and may ask a question
// in a loop of its own: run from an event of its own, so that the test's
// timer (which Qt never runs inside itself) goes on ticking meanwhile.
void accept_later(QFileDialog *dialog) {
  // QFileDialog makes accept() protected while QDialog has it public, hence the cast; the call is
  // virtual, so the file dialog's version still runs. With the dialog as context, the call is
  // dropped if the dialog is destroyed first.
  QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog *>(dialog)->accept(); });
}

TEST_F(QtExport, TheDialogOffersOneTypeAndTheNameAndReturnsTheChoice) {
  bool seen = false;
  const std::optional<fs::path> chosen = run_dialog(kWav, "my chords.wav", dir.path(), [&](QWidget *w) {
    auto *dialog = qobject_cast<QFileDialog *>(w);
    if (dialog == nullptr) return false;
    seen = true;
    EXPECT_EQ(dialog->parentWidget(), nullptr) << "a top-level window of its own";
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->nameFilters(), QStringList{"WAV audio (*.wav)"});
    EXPECT_EQ(dialog->defaultSuffix(), "wav");
    // The overwrite question has to stay enabled, since replacing an existing file depends on it.
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith("/my chords.wav")) << dialog->selectedFiles().value(0).toStdString();
    // A bare name gets the extension.
    type_name(dialog, dir.path() / "song");
    accept_later(dialog);
    return true;
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(chosen, dir.path() / "song.wav");
}

TEST_F(QtExport, CancellingGivesNothing) {
  const std::optional<fs::path> chosen = run_dialog({"MIDI", "mid"}, "my chords.mid", std::nullopt, [](QWidget *w) {
    auto *dialog = qobject_cast<QFileDialog *>(w);
    if (dialog == nullptr) return false;
    dialog->reject();
    return true;
  });
  EXPECT_FALSE(chosen.has_value());
}

TEST_F(QtExport, AnExistingFileIsReplacedOnlyAfterAYes) {
  const fs::path existing = dir.path() / "old.mp4";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // dialog looks for it.
  std::ofstream(existing) << "kept";
  // Name the file, answer No, name it again, answer Yes.
  int step = 0;
  // The step counts the answers given: 0 names the file, 1 answers No, 2 names it again, 3 answers
  // Yes, and 4 stops the timer. Were the file replaced without a question, or No taken as consent,
  // the dialog would return early and step would end below 4.
  const std::optional<fs::path> chosen =
      run_dialog({"MPEG-4 video", "mp4"}, "Quaverly take.mp4", dir.path(), [&](QWidget *w) {
    if (!w->isVisible()) return false;
    auto *question = qobject_cast<QMessageBox *>(w);
    auto *dialog = qobject_cast<QFileDialog *>(w);
    // At steps 1 and 3 the file dialog may still be the active one because its question has yet to
    // open; such a tick changes nothing, so the name is not submitted twice.
    if (dialog != nullptr && (step == 0 || step == 2)) {
      ++step;
      type_name(dialog, existing);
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

TEST_F(QtExport, TheDialogOpensInTheFolderGivenElseInTheHomeFolder) {
  // A dialog accepted elsewhere first: where Qt would then open the next one.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  EXPECT_EQ(run_dialog(kWav, "my chords.wav", elsewhere,
                       [&](QWidget *w) {
                         auto *dialog = qobject_cast<QFileDialog *>(w);
                         if (dialog == nullptr) return false;
                         accept_later(dialog);
                         return true;
                       }),
            elsewhere / "my chords.wav");
  const fs::path given = dir.path() / "given";
  fs::create_directory(given);
  // The first pass expects the given folder. The second gives none and expects the suite's home,
  // although the last accepted dialog was in "elsewhere". Both passes cancel, so neither accepts a
  // folder that could sway the other.
  for (const std::optional<fs::path> &folder : {std::optional<fs::path>(given), std::optional<fs::path>()}) {
    SCOPED_TRACE(folder ? "a folder given" : "none given");
    QString opened;
    run_dialog(kWav, "my chords.wav", folder, [&](QWidget *w) {
      auto *dialog = qobject_cast<QFileDialog *>(w);
      if (dialog == nullptr) return false;
      opened = dialog->directory().absolutePath();
      dialog->reject();
      return true;
    });
    EXPECT_EQ(opened.toStdString(), (folder ? *folder : test_support::qt_own_folders() / "home").string());
  }
}

TEST_F(QtExport, QtKeepsTheDialogsHistoryInTheSuitesOwnHome) {
  const fs::path config =
      fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString());
  // Checked by itself so that a wrong settings location shows up as such, and not just as an
  // absent file at the end.
  EXPECT_EQ(config, test_support::qt_own_folders() / "config");
  run_dialog(kWav, "my chords.wav", dir.path(), [&](QWidget *w) {
    auto *dialog = qobject_cast<QFileDialog *>(w);
    if (dialog == nullptr) return false;
    accept_later(dialog);
    return true;
  });
  EXPECT_TRUE(fs::is_regular_file(config / "QtProject.conf")) << "the history went where the suite put it";
}

TEST_F(QtExport, AFailureIsAPlainTextWarningOfItsOwnTitledWithTheProductsName) {
  // The bold tags would vanish from view if the box read the text as markup, and the curly quotes
  // show that characters beyond ASCII survive the conversion to QString.
  const std::string text = "The file \u201c/songs/<b>bold</b>.wav\u201d was not saved: No space left on device.";
  bool seen = false;
  QTimer timer;
  act_on_modal_widgets(timer, [&](QWidget *w) {
    auto *box = qobject_cast<QMessageBox *>(w);
    if (box == nullptr || !box->isVisible()) return false;
    seen = true;
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_EQ(box->windowTitle(), "Quaverly");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << "a file name is no markup";
    EXPECT_EQ(box->text().toStdString(), text);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    box->button(QMessageBox::Ok)->click();
    return true;
  });
  qt_failure_message()(text);
  EXPECT_TRUE(seen);
}

TEST_F(QtExport, TheDragOffersTheFileAsAUrlWithTheImageAndACopyOnly) {
  QObject source;
  const std::vector<uint8_t> rgba = drag_image();
  QDrag *drag = new_file_drag(&source, "/tmp/a folder/my chords.wav", rgba);
  ASSERT_NE(drag->mimeData(), nullptr);
  EXPECT_EQ(drag->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile("/tmp/a folder/my chords.wav")});
  // In a URI list spaces are percent-encoded and each entry ends in CR LF; the spaces in both the
  // folder and the file name bring the encoding into play.
  EXPECT_EQ(drag->mimeData()->data("text/uri-list").toStdString(), "file:///tmp/a%20folder/my%20chords.wav\r\n");
  // A pixmap may store its pixels in another layout, so they are converted to R, G, B, A byte
  // order before being compared with the source bytes.
  const QImage image = drag->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(image.size(), QSize(32, 32));
  for (int y = 0; y < 32; ++y) {
    const uint8_t *row = image.constScanLine(y);
    EXPECT_EQ(std::vector<uint8_t>(row, row + 32 * 4), std::vector<uint8_t>(&rgba[y * 32 * 4], &rgba[(y + 1) * 32 * 4]))
        << "row " << y;
  }
  // QPointer turns null when its object is destroyed, so the deletion can be observed without
  // touching freed memory.
  const QPointer<QDrag> running = drag;
  run_file_drag(drag);  // offscreen: over at once
  ASSERT_FALSE(running.isNull()) << "deleted later, not at once";
  EXPECT_EQ(running->supportedActions(), Qt::CopyAction);
  EXPECT_EQ(running->defaultAction(), Qt::CopyAction);
  // A deferred delete normally waits for control to return to an event loop, and none runs here,
  // so it is delivered by hand. The actions above have to be read before this.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(running.isNull()) << "Qt deletes the drag once it has run";
}

TEST_F(QtExport, WithoutAPressedButtonNoDragStarts) {
  EXPECT_FALSE(qt_drag_out().button_held());
}

}  // namespace
