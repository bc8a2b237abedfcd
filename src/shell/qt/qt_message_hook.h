// The toolkit's fatal messages as panics.
#pragma once

// Start-up, right after install_panic_hook: panic reports for the toolkit's
// fatal messages. The message handler that was there before then carries on,
// which also keeps the toolkit's other messages going where they went.
// Repeated calls do nothing.
void install_qt_message_hook();
