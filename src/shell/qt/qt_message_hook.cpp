// The toolkit's message hook: a fatal message writes a panic file before the
// toolkit ends the process.
#include "shell/qt/qt_message_hook.h"

#include <QtGlobal>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>

#include "base/panic.h"

namespace {

std::atomic<bool> hook_installed{false};
QtMessageHandler previous_message_handler = nullptr;

// The toolkit names the place only in builds that record it; otherwise it
// is this handler's. Qt ends the process itself once the handlers return.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    try {
      const std::string message = text.toStdString();
      const std::source_location here = std::source_location::current();
      write_panic_file(context.file != nullptr
                           ? PanicInfo{context.file, static_cast<uint32_t>(std::max(context.line, 0)), 0, message}
                           : PanicInfo{here.file_name(), here.line(), here.column(), message});
    } catch (...) {
    }
    let_abort_end_unreported();
  }
  previous_message_handler(type, context, text);
}

}  // namespace

void install_qt_message_hook() {
  if (hook_installed.exchange(true, std::memory_order_acq_rel)) return;
  previous_message_handler = qInstallMessageHandler(on_qt_message);
}
