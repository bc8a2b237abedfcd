#include "shell/qt/qt_crash_prompt.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QUrl>

#include <optional>
#include <string>
#include <string_view>

namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::optional<std::string> ask_in_message_box(std::string_view title) {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(qt_text(title));
  box.setText(qt_text(kCrashBody));
  QPushButton *send = box.addButton(qt_text(kCrashSendButton), QMessageBox::AcceptRole);
  QPushButton *not_now = box.addButton(qt_text(kCrashNotNowButton), QMessageBox::RejectRole);
  box.setDefaultButton(send);
  box.setEscapeButton(not_now);
  box.exec();
  // The labels as written here: a style may have added accelerators to the
  // buttons' own texts.
  const QAbstractButton *pressed = box.clickedButton();
  if (pressed == send) return std::string(kCrashSendButton);
  if (pressed == not_now) return std::string(kCrashNotNowButton);
  return std::nullopt;
}

void open_with_desktop(const std::string &link) {
  // Already encoded: parsed strictly, so that it reaches the handler as it is.
  (void)QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::StrictMode));
}

}  // namespace

CrashPromptSeams qt_crash_prompt_seams() {
  return CrashPromptSeams{
      .ask = ask_in_message_box,
      .open_link = open_with_desktop,
      .system_text = [] { return system_text(); },
      .architecture = [] { return machine_architecture(); },
  };
}
