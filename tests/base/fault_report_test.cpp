#include "base/fault_report.h"
#include "base/spawn_thread.h"
#include "support/report_support.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// Faults the death tests make, kept out of line and by name so that the
// symbol table (read with nm) says where each one lies. Without the race
// detector's calls around every access, the faulting instruction is the
// function's own in every build; without the undefined-behaviour check the
// null write is made rather than reported.
extern "C" [[gnu::noinline, gnu::no_sanitize_thread, gnu::no_sanitize("undefined")]] void fault_test_null_write() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

volatile int fault_test_stop_depth = INT_MAX;
volatile size_t fault_test_zero = 0;

// A call through a null function pointer: the processor faults at address 0,
// where no code lies, with the return address into this function on top of
// the stack. What is added after the call keeps it from becoming a jump.
extern "C" [[gnu::noinline, gnu::no_sanitize_thread, gnu::no_sanitize("undefined")]] size_t fault_test_null_call() {
  size_t (*volatile target)() = nullptr;
  return target() + fault_test_zero;
}

extern "C" [[gnu::noinline, gnu::no_sanitize_thread]] int fault_test_recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == fault_test_stop_depth) return frame[0];
  return fault_test_recurse(depth + 1) + frame[0];
}

namespace {

using report_support::FaultDeathTest;
using report_support::frame_in;
using report_support::frame_outside;
using report_support::only_report;
using report_support::parse_backtrace;
using report_support::parse_line;
using report_support::ReportLine;
using report_support::split;
using report_support::symbol_range;
using report_support::SymbolRange;
using report_support::Text;
using report_support::without_core_dump;

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;

bool names(const ReportLine& line, const SymbolRange& range) {
  return line.module == "Quaverly.exe" && line.value >= range.begin && line.value < range.end;
}

// ---- Formatting

TEST(FaultReport, NamesExceptionCodes) {
  const struct {
    uint32_t code;
    std::string_view name;
  } cases[] = {
      {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},   {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"}, {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},   {0x80000003, "EXCEPTION_BREAKPOINT"},
      {5, "exception 0x00000005"},                   {0, "exception 0x00000000"},
      {0xC0000095, "exception 0xC0000095"},          {0xFFFFFFFF, "exception 0xFFFFFFFF"},
  };
  for (const auto& c : cases) {
    Text t;
    append_exception_name(t.text, c.code);
    EXPECT_EQ(t.text.view(), c.name) << std::hex << c.code;
  }
}

TEST(FaultReport, WritesTheWholeFile) {
  const BacktraceFrame trace[] = {frame_in("/lib/libc.so.6", 0x7f00, 0x7f10), frame_outside(0x1234),
                                  frame_in("/x/quaverly", 0x400000, 0x401a2b, true)};
  const struct {
    uint32_t code;
    BacktraceFrame frame0;
    std::span<const BacktraceFrame> trace;
    std::string_view file;
  } cases[] = {
      {kAccessViolation, frame_in("/x/quaverly", 0x400000, 0x401a2b, true), trace,
       "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_ACCESS_VIOLATION\n"
       "  0  Quaverly.exe  +0x1a2b\n"
       "  0  libc.so.6  +0x10\n  1  0x1234\n  2  Quaverly.exe  +0x1a2b\n"},
      // Frame 0 in a library names the library, not the program.
      {kStackOverflow, frame_in("/lib/libc.so.6", 0x7f00, 0x7f10), std::span(trace, 1),
       "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_STACK_OVERFLOW\n  0  libc.so.6  +0x10\n  0  libc.so.6  +0x10\n"},
      {0x80000002, frame_outside(0x10), {}, "Quaverly 1.2.2 quit unexpectedly: exception 0x80000002\n  0  0x10\n\n"},
  };
  for (const auto& c : cases) {
    Text t;
    append_fault_report(t.text, c.code, c.frame0, c.trace);
    EXPECT_EQ(t.text.view(), c.file);
  }
}

TEST(FaultReport, DropsWhatDoesNotFitItsBuffer) {
  Text<20> t;
  append_fault_report(t.text, kAccessViolation, frame_outside(1), {});
  EXPECT_EQ(t.text.view(), "Quaverly 1.2.2 quit ");
  t.text.append_decimal(123);
  t.text.append_hex(0xabc);
  EXPECT_EQ(t.text.view(), "Quaverly 1.2.2 quit ");
}

TEST(FaultCode, MapsSignalsToTheExceptionsOfTheSameFault) {
  const uintptr_t sp = 0x7ffc00100000;
  const struct {
    int signal_number;
    int code;
    uintptr_t address;
    uint32_t expected;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, kAccessViolation},
      {SIGSEGV, SEGV_ACCERR, 0x55550000, kAccessViolation},
      // At the guard page just below the stack pointer, or within a frame's
      // reach above it once the pointer has moved into the guard.
      {SIGSEGV, SEGV_MAPERR, sp - 8, kStackOverflow},
      {SIGSEGV, SEGV_ACCERR, sp + 200, kStackOverflow},
      {SIGSEGV, SEGV_MAPERR, sp - 64 * 1024, kAccessViolation},
      {SIGBUS, BUS_ADRERR, 0x1000, 0xC0000006},
      {SIGBUS, BUS_ADRALN, 0x1001, 0x80000002},
      {SIGILL, ILL_ILLOPN, 0, 0xC000001D},
      {SIGILL, ILL_PRVOPC, 0, 0xC0000096},
      {SIGFPE, FPE_INTDIV, 0, 0xC0000094},
      {SIGFPE, FPE_INTOVF, 0, 0xC0000095},
      {SIGFPE, FPE_FLTDIV, 0, 0xC000008E},
      {SIGFPE, FPE_FLTINV, 0, 0xC0000090},
      {SIGABRT, SI_TKILL, 0, 0xC0000409},
      // A breakpoint instruction, and a raised SIGTRAP as GLib's fatal
      // errors end with on some systems.
      {SIGTRAP, SI_KERNEL, 0, 0x80000003},
      {SIGTRAP, TRAP_BRKPT, 0, 0x80000003},
      {SIGTRAP, SI_TKILL, 0, 0x80000003},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_exception_code(c.signal_number, c.code, c.address, sp), c.expected)
        << c.signal_number << " " << c.code << " " << std::hex << c.address;
  }
}

// ---- Fault handlers

TEST_F(FaultDeathTest, ANullWriteNamesTheFaultingFunction) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(&folder());
        fault_test_null_write();
      },
      testing::KilledBySignal(SIGSEGV), "");
  const std::vector<std::string> lines = split(only_report(folder(), "fault"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_ACCESS_VIOLATION");
  const std::optional<SymbolRange> function = symbol_range("fault_test_null_write");
  ASSERT_TRUE(function.has_value());
  const std::optional<ReportLine> frame0 = parse_line(lines[1]);
  ASSERT_TRUE(frame0.has_value()) << lines[1];
  EXPECT_EQ(frame0->index, 0u);
  EXPECT_TRUE(names(*frame0, *function)) << lines[1];
  // The back-trace passes through the faulting function and on out to the
  // C library that started the program, each address with its own module.
  const std::vector<ReportLine> trace = parse_backtrace({lines.begin() + 2, lines.end()});
  EXPECT_TRUE(std::ranges::any_of(trace, [&](const ReportLine& l) { return names(l, *function); }));
  EXPECT_TRUE(std::ranges::any_of(trace, [](const ReportLine& l) { return l.module.starts_with("libc.so"); }));
}

// Frame 0 lies nowhere, and nothing unwinds from it: the caller comes from
// the return address that the call left on the stack.
TEST_F(FaultDeathTest, ACallThroughANullFunctionPointerNamesItsCaller) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(&folder());
        fault_test_null_call();
      },
      testing::KilledBySignal(SIGSEGV), "");
  const std::vector<std::string> lines = split(only_report(folder(), "fault"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(lines[1], "  0  0x0");
  const std::optional<SymbolRange> caller = symbol_range("fault_test_null_call");
  ASSERT_TRUE(caller.has_value());
  const std::vector<ReportLine> trace = parse_backtrace({lines.begin() + 2, lines.end()});
  const auto at_caller = std::ranges::find_if(trace, [&](const ReportLine& l) { return names(l, *caller); });
  ASSERT_NE(at_caller, trace.end()) << "the caller is named";
  // And from there on out to the C library that started the program.
  EXPECT_TRUE(std::any_of(at_caller, trace.end(), [](const ReportLine& l) { return l.module.starts_with("libc.so"); }));
}

// GLib's fatal errors end the process with SIGTRAP, and the toolkit's event
// loop runs on GLib.
TEST_F(FaultDeathTest, AFatalGLibErrorIsReportedAsABreakpoint) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(&folder());
        g_error("fatal from the test");
      },
      testing::KilledBySignal(SIGTRAP), "fatal from the test");
  const std::vector<std::string> lines = split(only_report(folder(), "fault"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_BREAKPOINT");
  const std::optional<ReportLine> frame0 = parse_line(lines[1]);
  ASSERT_TRUE(frame0.has_value()) << lines[1];
  EXPECT_TRUE(frame0->module.starts_with("libglib-2.0.so")) << lines[1];
  const std::vector<ReportLine> trace = parse_backtrace({lines.begin() + 2, lines.end()});
  EXPECT_TRUE(std::ranges::any_of(trace, [](const ReportLine& l) { return l.module.starts_with("libglib-2.0.so"); }));
}

TEST_F(FaultDeathTest, AFaultInsideTheCLibraryNamesTheCLibrary) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(&folder());
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const char* volatile text = static_cast<const char*>(page);
        std::printf("%zu\n", std::strlen(text));
      },
      testing::KilledBySignal(SIGSEGV), "");
  const std::vector<std::string> lines = split(only_report(folder(), "fault"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_ACCESS_VIOLATION");
  const std::optional<ReportLine> frame0 = parse_line(lines[1]);
  ASSERT_TRUE(frame0.has_value()) << lines[1];
  EXPECT_EQ(frame0->index, 0u);
  EXPECT_TRUE(frame0->module.starts_with("libc.so")) << lines[1];
}

TEST_F(FaultDeathTest, AStackOverflowOnAProgramThreadIsReported) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(&folder());
        std::optional<std::thread> thread = spawn_thread("deep", [] { fault_test_recurse(0); });
        if (thread) thread->join();
      },
      testing::KilledBySignal(SIGSEGV), "");
  const std::vector<std::string> lines = split(only_report(folder(), "fault"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_STACK_OVERFLOW");
  const std::optional<SymbolRange> function = symbol_range("fault_test_recurse");
  ASSERT_TRUE(function.has_value());
  const std::optional<ReportLine> frame0 = parse_line(lines[1]);
  ASSERT_TRUE(frame0.has_value()) << lines[1];
  EXPECT_TRUE(names(*frame0, *function)) << lines[1];
  const std::vector<ReportLine> trace = parse_backtrace({lines.begin() + 2, lines.end()});
  EXPECT_EQ(trace.size(), kBacktraceFrames);
}

TEST_F(FaultDeathTest, AnAbortIsReportedAndStillEndsTheProcessByItsSignal) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(&folder());
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  const std::vector<std::string> lines = split(only_report(folder(), "fault"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Quaverly 1.2.2 quit unexpectedly: STATUS_STACK_BUFFER_OVERRUN");
}

TEST_F(FaultDeathTest, WithoutAFaultFileAFaultStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_fault_handlers(nullptr);
        fault_test_null_write();
      },
      testing::KilledBySignal(SIGSEGV), "");
  EXPECT_TRUE(fs::is_empty(folder()));
}

}  // namespace
