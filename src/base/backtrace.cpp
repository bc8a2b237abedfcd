// Back-traces and the text of their lines.
#include "base/backtrace.h"

#include "base/version.h"

#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <libunwind.h>

#include <algorithm>

namespace {

// Looks up its own address, so the answer is the load base of whichever module this code is linked
// into. The 0 returned on failure matches no located frame, as locate_address rejects a null base
// first.
uintptr_t own_executable_base() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_executable_base), &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

// Text that does not fit is cut off silently, so size_ never passes the end of the buffer.
void FixedText::append(std::string_view text) {
  const size_t n = std::min(text.size(), buffer_.size() - size_);
  std::copy_n(text.data(), n, buffer_.data() + size_);
  size_ += n;
}

void FixedText::append_decimal(uint64_t value) {
  // Twenty digits hold the largest uint64_t; they are filled from the back, and the do-while still
  // gives "0" for zero.
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  append({digits + sizeof digits - n, n});
}

void FixedText::append_hex(uint64_t value, bool upper, size_t width) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[16];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = alphabet[value & 0xf];
    // Zeros pad up to width, capped at the 16 digits available: 0x2a with width 4 gives "002a".
    value >>= 4;
  } while (value != 0 || n < std::min(width, sizeof digits));
  append({digits + sizeof digits - n, n});
}

void append_backtrace_line(FixedText& out, size_t index, const BacktraceFrame& frame) {
  out.append("  ");
  out.append_decimal(index);
  out.append("  ");
  if (!frame.in_module) {
    out.append("0x");
    out.append_hex(frame.address);
    return;
  }
  if (frame.own_executable) {
    out.append(kProductName);
    out.append(".exe");
  } else {
    const size_t slash = frame.module_path.rfind('/');
    out.append(slash == std::string_view::npos ? frame.module_path : frame.module_path.substr(slash + 1));
  }
  out.append("  +0x");
  // The offset from the load base stays the same wherever the module is loaded.
  out.append_hex(frame.address - frame.module_base);
}

BacktraceFrame locate_address(uintptr_t address) {
  BacktraceFrame frame;
  frame.address = address;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) return frame;
  frame.in_module = true;
  frame.module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  frame.own_executable = frame.module_base == own_executable_base();
  frame.module_path = info.dli_fname != nullptr ? info.dli_fname : "";
  return frame;
}

// Must stay out of line: if it were inlined, skipping the first address would lose the caller's
// frame.
[[gnu::noinline]] size_t capture_backtrace(std::span<BacktraceFrame> out) {
  // One more than asked for: the first address is this function's own.
  void* addresses[kBacktraceFrames + 1];
  const size_t wanted = std::min(out.size(), kBacktraceFrames) + 1;
  const int got = ::unw_backtrace(addresses, static_cast<int>(wanted));
  size_t count = 0;
  // A failed or empty unwind leaves got below 2, so the result is 0 frames.
  for (int i = 1; i < got; ++i) out[count++] = locate_address(reinterpret_cast<uintptr_t>(addresses[i]));
  return count;
}
