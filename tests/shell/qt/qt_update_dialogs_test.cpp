// The update check's message boxes over Qt, on the offscreen platform.
#include "shell/qt/qt_update_dialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "update/update_check.h"

namespace fs = std::filesystem;
using test_support::eventually;

namespace {

// The visible message box, once the main thread has opened it.
QMessageBox *open_box() {
  QMessageBox *found = nullptr;
  // No event loop runs on the main thread during the test, so the box can open only while this
  // wait pumps events. The time limit is just a ceiling; when it passes, the result is null and
  // the caller's assertion reports it.
  eventually(
      [&found] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
          if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) found = box;
        }
        return found != nullptr;
      },
      std::chrono::seconds(120), [] { QCoreApplication::processEvents(); });
  return found;
}

// Matches the whole label exactly and gives null when no button carries it.
QAbstractButton *button_with_text(QMessageBox *box, const QString &text) {
  for (QAbstractButton *b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

TEST(QtUpdateDialogs, ShowRemoteTextAsPlainTextAndWaitForTheAnswer) {
  const test_support::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  // Without a runtime folder Qt makes one in the shared temporary folder.
  const test_support::TempDir runtime;
  // Qt expects the runtime folder to be open to its owner alone (mode 0700) and warns about other
  // permissions.
  fs::permissions(runtime.path(), fs::perms::owner_all);
  const test_support::ScopedEnv runtime_var("XDG_RUNTIME_DIR", runtime.path().string());
  // -1 means no answer yet, 1 means restart and 0 means later, so a box still waiting can be told
  // from one that was declined.
  std::atomic<int> answer{-1};
  std::jthread asker;  // joined after the application is gone, which ends any wait
  int argc = 1;
  char name[] = "update_check_test";
  char *argv[] = {name, nullptr};
  QApplication application(argc, argv);
  const UpdateDialogs dialogs = qt_update_dialogs();
  const std::string notes = "<b>Faster</b> <a href=\"https://elsewhere\">more</a>";

  struct Case {
    const char *press;
    int expected;
  } cases[] = {{"Restart Now", 1}, {"Later", 0}};
  for (const Case &c : cases) {
    answer = -1;
    // The question blocks its caller until a button is pressed, so it is asked from a second
    // thread while the main thread stays free to show the box and click it.
    asker = std::jthread([&] { answer = dialogs.ask_restart(notes) ? 1 : 0; });
    QMessageBox *box = open_box();
    ASSERT_NE(box, nullptr) << c.press;
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), notes);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Quaverly"));
    EXPECT_EQ(box->parent(), nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    ASSERT_EQ(box->buttons().size(), 2);
    QAbstractButton *press = button_with_text(box, QString::fromUtf8(c.press));
    ASSERT_NE(press, nullptr) << c.press;
    EXPECT_EQ(answer, -1) << "the asking thread waits for the box";
    press->click();
    // The click alone may not release the asking thread at once, so events are pumped until its
    // answer arrives.
    EXPECT_TRUE(
        eventually([&] { return answer != -1; }, std::chrono::seconds(120), [] { QCoreApplication::processEvents(); }));
    EXPECT_EQ(answer, c.expected) << c.press;
    asker.join();
  }

  std::atomic<bool> closed{false};
  // The flag is set only after show_message returns, so a false value while the box is open shows
  // that the call really waits for the click.
  asker = std::jthread([&] {
    dialogs.show_message(kUpToDateMessage);
    closed = true;
  });
  QMessageBox *box = open_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text().toStdString(), kUpToDateMessage);
  ASSERT_EQ(box->buttons().size(), 1);
  EXPECT_FALSE(closed);
  box->buttons().front()->click();
  EXPECT_TRUE(
      eventually([&] { return closed.load(); }, std::chrono::seconds(120), [] { QCoreApplication::processEvents(); }));
}

}  // namespace
