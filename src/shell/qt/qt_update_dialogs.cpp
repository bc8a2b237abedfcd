/*
 * Lets a thread other than the application's put a message or a question to the user. The request
 * is queued to the application's event loop, which shows the box without blocking, and the user's
 * choice comes back through a promise on which the asking thread waits.
 */
#include "shell/qt/qt_update_dialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QString>
#include <future>
#include <memory>
#include <utility>

#include "base/version.h"

namespace {

// Opens the box and calls `answer` with whether "Restart Now" closed it.
void open_box(const std::string &text, bool restart_buttons, std::function<void(bool)> answer) {
  auto *box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(kProductName.data(), kProductName.size()),
                              QString::fromStdString(text), QMessageBox::NoButton, nullptr);
  // The notes come from the network: never rich text.
  box->setTextFormat(Qt::PlainText);
  // Nothing keeps the pointer once show() below has returned, so the box has to free itself on
  // closing.
  box->setAttribute(Qt::WA_DeleteOnClose);
  QAbstractButton *restart = nullptr;
  if (restart_buttons) {
    restart = box->addButton(QStringLiteral("Restart Now"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  } else {
    box->setStandardButtons(QMessageBox::Ok);
  }
  // In the box with only OK, restart stays null and the answer is false; with two buttons, Later
  // gives false too.
  QObject::connect(box, &QMessageBox::finished, box, [box, restart, answer = std::move(answer)](int) {
    answer(restart != nullptr && box->clickedButton() == restart);
  });
  box->show();
}

// Must not be called on the application's thread: the queued call needs that thread's loop, which
// would be stuck here waiting for the answer. Without an application, or when the call cannot be
// queued, the result is false, the same as for Later.
bool show_and_wait(const std::string &text, bool restart_buttons) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  QCoreApplication *application = QCoreApplication::instance();
  if (application == nullptr) return false;
  const bool queued = QMetaObject::invokeMethod(
      application,
      [text, restart_buttons, answer] { open_box(text, restart_buttons, [answer](bool a) { answer->set_value(a); }); },
      Qt::QueuedConnection);
  if (!queued) return false;
  try {
    return answered.get();
  } catch (const std::future_error &) {
    // The call was dropped unrun: the loop has ended.
    return false;
  }
}

}  // namespace

UpdateDialogs qt_update_dialogs() {
  return UpdateDialogs{
      .show_message = [](const std::string &text) { show_and_wait(text, false); },
      .ask_restart = [](const std::string &text) { return show_and_wait(text, true); },
  };
}

UpdateEnv program_update_env() {
  return UpdateEnv{.config = built_in_update_config(), .get = curl_get, .dialogs = qt_update_dialogs()};
}
