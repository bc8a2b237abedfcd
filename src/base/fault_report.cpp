// The fault handlers and the fault file's text.
#include "base/fault_report.h"

#include "base/crash_files.h"
#include "base/version.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

// The exception codes of the report files are the other platform's status
// values of the same names; a signal is reported as the code of the
// exception that the same fault raises there.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kIntDivideByZero = 0xC0000094;
constexpr uint32_t kIntOverflow = 0xC0000095;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kStackOverflow = 0xC00000FD;
// What abort() ends a process with there (a fast fail), so SIGABRT maps to
// it: a failed check in a library, a detected heap or stack corruption.
constexpr uint32_t kStackBufferOverrun = 0xC0000409;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kBreakpoint = 0x80000003;

struct ExceptionName {
  uint32_t code;
  std::string_view name;
};

constexpr ExceptionName kExceptionNames[] = {
    {kAccessViolation, "EXCEPTION_ACCESS_VIOLATION"},
    {kStackOverflow, "EXCEPTION_STACK_OVERFLOW"},
    {kIllegalInstruction, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {kIntDivideByZero, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {kStackBufferOverrun, "STATUS_STACK_BUFFER_OVERRUN"},
    {kBreakpoint, "EXCEPTION_BREAKPOINT"},
};

// Only the guard page below a stack faults this close to the stack
// pointer: everything above it down to the guard is the thread's own mapped
// stack.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

// SIGTRAP is how GLib's fatal errors end a process, and the toolkit's event
// loop runs on GLib.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Room for the header, the frame-0 line and 48 back-trace lines with file
// names of the longest length a file system allows.
constexpr size_t kFaultReportBytes = 16 * 1024;

// Set once, never freed: the fault handler may read it on any thread.
std::atomic<const std::string*> fault_file{nullptr};

// Read once at installation: sysconf is not safe to call in the handler.
size_t page_size = 4096;

// Whether any mapping holds the address. Async-signal-safe.
bool is_mapped(uintptr_t address) {
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(address & ~(page_size - 1)), 1, &resident) == 0 || errno != ENOMEM;
}

// The word at an address that may not be readable: the kernel copies it
// into a pipe, or refuses, where a plain read would fault inside the
// handler. Async-signal-safe.
std::optional<uintptr_t> read_word(uintptr_t address) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  uintptr_t word = 0;
  const bool copied = ::write(pipe_fds[1], reinterpret_cast<const void*>(address), sizeof word) == sizeof word &&
                      ::read(pipe_fds[0], &word, sizeof word) == sizeof word;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return copied ? std::optional(word) : std::nullopt;
}

static_assert(std::is_same_v<unw_context_t, ucontext_t>, "libunwind starts from a signal's context");

#if defined(__x86_64__)
uintptr_t instruction_pointer(const ucontext_t& context) {
  return static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
}
uintptr_t stack_pointer(const ucontext_t& context) { return static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RSP]); }
// A call to where no code lies faults before the callee makes a frame: the
// return address the call pushed is on top of the stack.
bool return_to_caller(ucontext_t& context) {
  const uintptr_t sp = stack_pointer(context);
  const std::optional<uintptr_t> caller = read_word(sp);
  if (!caller) return false;
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(*caller);
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp + sizeof(uintptr_t));
  return true;
}
#elif defined(__aarch64__)
uintptr_t instruction_pointer(const ucontext_t& context) { return context.uc_mcontext.pc; }
uintptr_t stack_pointer(const ucontext_t& context) { return context.uc_mcontext.sp; }
// A branch with link keeps the return address in the link register.
bool return_to_caller(ucontext_t& context) {
  context.uc_mcontext.pc = context.uc_mcontext.regs[30];
  return true;
}
#else
#error "the fault handler reads the faulting instruction on x86-64 and AArch64 only"
#endif

// The faulting frame and its callers when the faulting instruction lies
// where nothing is mapped (a call through a null or stale function pointer):
// no unwinder finds a way out of such a frame, so the back-trace would end
// at the signal. Starts from the return address the call left; nothing when
// that is not an address in a loaded module. Async-signal-safe.
size_t capture_from_unmapped_frame(const ucontext_t& fault, std::span<BacktraceFrame> out) {
  ucontext_t caller = fault;
  if (out.size() < 2 || !return_to_caller(caller)) return 0;
  const BacktraceFrame returns_to = locate_address(instruction_pointer(caller));
  if (!returns_to.in_module) return 0;
  out[0] = locate_address(instruction_pointer(fault));
  unw_cursor_t cursor;
  if (::unw_init_local(&cursor, &caller) != 0) return 0;
  size_t count = 1;
  do {
    unw_word_t ip = 0;
    if (::unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    out[count++] = locate_address(ip);
  } while (count < out.size() && ::unw_step(&cursor) > 0);
  return count;
}

// Runs on the faulting thread, on its alternate stack when it has one. The
// default action is back already (SA_RESETHAND) and every fault signal is
// blocked, so a fault inside the handler ends the process at once instead of
// coming back here.
void on_fault(int signal_number, siginfo_t* info, void* context) {
  const int saved = errno;
  if (const std::string* file = fault_file.load(std::memory_order_acquire)) {
    const auto& registers = *static_cast<const ucontext_t*>(context);
    const uint32_t code = fault_exception_code(signal_number, info->si_code,
                                               reinterpret_cast<uintptr_t>(info->si_addr), stack_pointer(registers));
    BacktraceFrame frames[kBacktraceFrames];
    size_t count = capture_backtrace(frames);
    const uintptr_t ip = instruction_pointer(registers);
    if (!is_mapped(ip)) count += capture_from_unmapped_frame(registers, std::span(frames).subspan(count));
    char buffer[kFaultReportBytes];
    FixedText text(buffer);
    append_fault_report(text, code, locate_address(ip), std::span(frames, count));
    write_whole(file->c_str(), text.view());
  }
  // A fault would come back when the handler returns; a raised or sent
  // signal would not. Raised again, it stays pending until then and ends the
  // process either way, with the signal's own exit status.
  ::raise(signal_number);
  errno = saved;
}

}  // namespace

void append_exception_name(FixedText& out, uint32_t code) {
  for (const ExceptionName& known : kExceptionNames) {
    if (known.code == code) return out.append(known.name);
  }
  out.append("exception 0x");
  out.append_hex(code, true, 8);
}

void append_fault_report(FixedText& out, uint32_t code, const BacktraceFrame& frame0,
                         std::span<const BacktraceFrame> backtrace) {
  out.append(kProductName);
  out.append(" ");
  out.append(kDisplayVersion);
  out.append(" quit unexpectedly: ");
  append_exception_name(out, code);
  out.append("\n");
  append_backtrace_line(out, 0, frame0);
  out.append("\n");
  for (size_t i = 0; i < backtrace.size(); ++i) {
    if (i > 0) out.append("\n");
    append_backtrace_line(out, i, backtrace[i]);
  }
  out.append("\n");
}

uint32_t fault_exception_code(int signal_number, int signal_code, uintptr_t fault_address,
                              uintptr_t stack_pointer) {
  switch (signal_number) {
    case SIGSEGV: {
      const uintptr_t distance =
          fault_address < stack_pointer ? stack_pointer - fault_address : fault_address - stack_pointer;
      return distance < kStackOverflowReach ? kStackOverflow : kAccessViolation;
    }
    case SIGBUS:
      return signal_code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGILL:
      return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? kPrivilegedInstruction : kIllegalInstruction;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return kIntDivideByZero;
        case FPE_INTOVF: return kIntOverflow;
        case FPE_FLTDIV: return kFloatDivideByZero;
        case FPE_FLTOVF: return kFloatOverflow;
        case FPE_FLTUND: return kFloatUnderflow;
        case FPE_FLTRES: return kFloatInexactResult;
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return kFloatInvalidOperation;
      }
    case SIGABRT:
      return kStackBufferOverrun;
    case SIGTRAP:
      return kBreakpoint;
    default:
      return 0;
  }
}

void install_fault_handlers(const fs::path* crash_folder) {
  if (crash_folder != nullptr && fault_file.load(std::memory_order_acquire) == nullptr) {
    auto* file = new std::string((*crash_folder / ("fault-" + std::to_string(own_pid()) + ".txt")).string());
    const std::string* none = nullptr;
    if (!fault_file.compare_exchange_strong(none, file, std::memory_order_release, std::memory_order_relaxed)) {
      delete file;
    }
  }
  page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kFaultSignals) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : kFaultSignals) ::sigaction(signal_number, &action, nullptr);
}
