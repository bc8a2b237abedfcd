#include "crash.h"
#include "platform.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtGlobal>

#include <glib.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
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

extern "C" [[gnu::noinline]] size_t fault_test_capture(BacktraceFrame* out, size_t size) {
  // Something left to do after the call keeps it from becoming a jump.
  return capture_backtrace(std::span(out, size)) + fault_test_zero;
}

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;

// [begin, end) of a symbol of this test program, as offsets from its base.
struct SymbolRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

std::optional<SymbolRange> symbol_range(const std::string& name) {
  const std::string command = "nm --defined-only -S " + fs::read_symlink("/proc/self/exe").string();
  FILE* nm = ::popen(command.c_str(), "r");
  if (nm == nullptr) return std::nullopt;
  std::optional<SymbolRange> found;
  char line[1024];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    unsigned long long address = 0, size = 0;
    char type = 0;
    char symbol[512] = {};
    if (std::sscanf(line, "%llx %llx %c %511s", &address, &size, &type, symbol) == 4 && name == symbol) {
      found = SymbolRange{address, address + size};
    }
  }
  ::pclose(nm);
  return found;
}

struct ReportLine {
  size_t index = 0;
  std::string module;  // empty for an address in no module
  uint64_t value = 0;  // offset in the module, or the address
};

// Digits without leading zeros, decimal or lower-case hexadecimal.
std::optional<uint64_t> number(std::string_view text, int base) {
  const std::string_view digits = base == 10 ? "0123456789" : "0123456789abcdef";
  if (text.empty() || text.find_first_not_of(digits) != std::string_view::npos) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return std::stoull(std::string(text), nullptr, base);
}

std::optional<ReportLine> parse_line(std::string_view line) {
  if (!line.starts_with("  ")) return std::nullopt;
  line.remove_prefix(2);
  const size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> index = number(line.substr(0, gap), 10);
  const std::string_view rest = line.substr(gap + 2);
  const size_t offset = rest.find("  +0x");
  if (offset == std::string_view::npos) {
    const std::optional<uint64_t> address = rest.starts_with("0x") ? number(rest.substr(2), 16) : std::nullopt;
    if (!index || !address) return std::nullopt;
    return ReportLine{*index, "", *address};
  }
  const std::string_view module = rest.substr(0, offset);
  const std::optional<uint64_t> value = number(rest.substr(offset + 5), 16);
  if (!index || !value || module.empty() || module.find(' ') != std::string_view::npos) return std::nullopt;
  return ReportLine{*index, std::string(module), *value};
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A back-trace as a report file writes it: lines numbered from 0 without
// gaps, at most 48 of them, every one of the format.
std::vector<ReportLine> parse_backtrace(const std::vector<std::string>& lines) {
  std::vector<ReportLine> parsed;
  for (const std::string& line : lines) {
    const std::optional<ReportLine> frame = parse_line(line);
    EXPECT_TRUE(frame.has_value()) << "not a back-trace line: \"" << line << "\"";
    if (!frame) continue;
    EXPECT_EQ(frame->index, parsed.size()) << line;
    parsed.push_back(*frame);
  }
  EXPECT_LE(parsed.size(), kBacktraceFrames);
  return parsed;
}

bool names(const ReportLine& line, const SymbolRange& range) {
  return line.module == "Quaverly.exe" && line.value >= range.begin && line.value < range.end;
}

// The report files of one kind ("panic" or "fault") in a folder.
std::vector<fs::path> reports(const fs::path& folder, const std::string& kind) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::string_view name = file;
    if (!name.starts_with(kind + "-") || !name.ends_with(".txt")) continue;
    name = name.substr(kind.size() + 1, name.size() - kind.size() - 5);
    if (number(name, 10).value_or(0) != 0) found.push_back(it->path());
  }
  return found;
}

// The one report of that kind in the folder, empty when there is not
// exactly one.
std::string only_report(const fs::path& folder, const std::string& kind) {
  const std::vector<fs::path> found = reports(folder, kind);
  EXPECT_EQ(found.size(), 1u) << kind << " reports in " << folder;
  return found.size() == 1 ? read_file(found[0]) : std::string();
}

// A dying child leaves no core file behind.
void without_core_dump() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

BacktraceFrame frame_in(std::string_view path, uintptr_t base, uintptr_t address, bool own = false) {
  BacktraceFrame frame;
  frame.address = address;
  frame.in_module = true;
  frame.module_base = base;
  frame.own_executable = own;
  frame.module_path = path;
  return frame;
}

BacktraceFrame frame_outside(uintptr_t address) {
  BacktraceFrame frame;
  frame.address = address;
  return frame;
}

template <size_t N = 16384>
struct Text {
  char buffer[N];
  FixedText text{buffer};
};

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

TEST(FaultReport, FormatsBacktraceLines) {
  const struct {
    size_t index;
    BacktraceFrame frame;
    std::string_view line;
  } cases[] = {
      {0, frame_in("/opt/q/bin/quaverly", 0x55550000, 0x55551a2b, true), "  0  Quaverly.exe  +0x1a2b"},
      {3, frame_in("/usr/lib/x86_64-linux-gnu/libc.so.6", 0x7f0000000000, 0x7f000000002a),
       "  3  libc.so.6  +0x2a"},
      {7, frame_in("linux-vdso.so.1", 0x7ffd0000, 0x7ffd0000), "  7  linux-vdso.so.1  +0x0"},
      {12, frame_outside(0xdeadbeef), "  12  0xdeadbeef"},
      {47, frame_outside(0), "  47  0x0"},
      {1, frame_outside(0xffffffffffffffff), "  1  0xffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Text t;
    append_backtrace_line(t.text, c.index, c.frame);
    EXPECT_EQ(t.text.view(), c.line);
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

TEST(PanicReport, WritesTheWholeFile) {
  const ScopedEnv home("HOME", "/home/ann");
  const BacktraceFrame trace[] = {frame_in("/x/quaverly", 0x1000, 0x1100, true),
                                  frame_in("/home/ann/lib/libq.so", 0x2000, 0x2fff)};
  const struct {
    PanicInfo info;
    std::span<const BacktraceFrame> trace;
    std::string_view file;
  } cases[] = {
      {{"F", 10, 5, "the message"}, trace,
       "Quaverly 1.2.2 panicked: panicked at F:10:5:\nthe message\n\n"
       "  0  Quaverly.exe  +0x100\n  1  libq.so  +0xfff\n"},
      // A payload that is not text: no colon after the column.
      {{"src/a.cpp", 1, 2, std::nullopt}, {}, "Quaverly 1.2.2 panicked: panicked at src/a.cpp:1:2\n\n\n"},
      // The profile path is scrubbed from the description.
      {{"/home/ann/q/a.cpp", 3, 4, "in /home/ann/y"}, {},
       "Quaverly 1.2.2 panicked: panicked at ~/q/a.cpp:3:4:\nin ~/y\n\n\n"},
      {{"F", 1, 1, "two\nlines"}, std::span(trace, 1),
       "Quaverly 1.2.2 panicked: panicked at F:1:1:\ntwo\nlines\n\n  0  Quaverly.exe  +0x100\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_report(c.info, c.trace), c.file);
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

TEST(CaptureBacktrace, BeginsAtTheCallerAndPlacesEveryAddressInItsModule) {
  const std::optional<SymbolRange> caller = symbol_range("fault_test_capture");
  ASSERT_TRUE(caller.has_value());
  BacktraceFrame frames[kBacktraceFrames + 8];
  const size_t count = fault_test_capture(frames, std::size(frames));
  ASSERT_GE(count, 3u);
  EXPECT_LE(count, kBacktraceFrames);
  EXPECT_TRUE(frames[0].own_executable);
  EXPECT_GE(frames[0].address - frames[0].module_base, caller->begin);
  EXPECT_LT(frames[0].address - frames[0].module_base, caller->end);
  // The outermost frames lie in the C library, which starts main.
  EXPECT_TRUE(std::any_of(frames, frames + count, [](const BacktraceFrame& f) {
    return f.in_module && !f.own_executable && fs::path(f.module_path).filename().string().starts_with("libc.so");
  }));
}

TEST(CaptureBacktrace, KeepsAtMost48AndNoMoreThanAsked) {
  BacktraceFrame frames[kBacktraceFrames + 8];
  const std::function<size_t(int)> deep = [&](int depth) -> size_t {
    return depth == 0 ? fault_test_capture(frames, std::size(frames)) : deep(depth - 1);
  };
  EXPECT_EQ(deep(100), kBacktraceFrames);
  EXPECT_EQ(fault_test_capture(frames, 2), 2u);
}

// ---- Fault handlers

class FaultDeathTest : public testing::Test {
 protected:
  TempDir dir;
  const fs::path& folder() { return dir.path(); }
};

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

// ---- Panic hook

class PanicDeathTest : public FaultDeathTest {
 protected:
  // No part of the places these tests check is taken for a profile path.
  ScopedEnv home{"HOME", "/nonexistent-home"};
  fs::path crash() { return folder() / "Crash"; }
  // The panic hook and the fault handlers as start-up installs them.
  void start_up() {
    without_core_dump();
    install_panic_hook();
    init_crash_folder(folder());
    install_fault_handlers(crash_dir());
  }
};

TEST_F(PanicDeathTest, AnInternalErrorWritesItsPanicFileAndReportsOnStandardError) {
  const std::source_location place = std::source_location::current();
  EXPECT_EXIT(
      {
        start_up();
        internal_error("a broken invariant", place);
      },
      testing::KilledBySignal(SIGABRT), "Quaverly: internal error: a broken invariant");
  const std::string file = only_report(crash(), "panic");
  const std::string head = "Quaverly 1.2.2 panicked: panicked at " + std::string(place.file_name()) + ":" +
                           std::to_string(place.line()) + ":" + std::to_string(place.column()) +
                           ":\na broken invariant\n\n";
  ASSERT_TRUE(file.starts_with(head)) << file;
  ASSERT_TRUE(file.ends_with('\n'));
  const std::vector<ReportLine> trace = parse_backtrace(split(file.substr(head.size())));
  EXPECT_TRUE(std::ranges::any_of(trace, [](const ReportLine& l) { return l.module == "Quaverly.exe"; }));
  // The abort that ends a panic is no fault of its own.
  EXPECT_TRUE(reports(crash(), "fault").empty());
}

TEST_F(PanicDeathTest, WithoutACrashFolderAnInternalErrorStillReportsOnStandardError) {
  EXPECT_EXIT(
      {
        without_core_dump();
        install_panic_hook();
        internal_error("nowhere to write");
      },
      testing::KilledBySignal(SIGABRT), "Quaverly: internal error: nowhere to write\n  at .*fault_test\\.cpp:[0-9]+:[0-9]+");
  EXPECT_TRUE(fs::is_empty(folder()));
}

void throw_runtime_error() { throw std::runtime_error("escaped"); }
void throw_number() { throw 42; }
void escape_noexcept(void (*thrower)()) noexcept { thrower(); }

TEST_F(PanicDeathTest, AnUncaughtExceptionWritesAPanicFile) {
  const struct {
    void (*thrower)();
    std::string standard_error;
    std::string first_line_end;
    std::string message_line;
  } cases[] = {
      {throw_runtime_error, "what\\(\\): +escaped", ":", "uncaught exception: escaped"},
      // A payload that is not text: no message.
      {throw_number, "terminate called after throwing an instance of 'int'", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          start_up();
          escape_noexcept(c.thrower);
        },
        testing::KilledBySignal(SIGABRT), c.standard_error);
    const std::vector<std::string> lines = split(only_report(crash(), "panic"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::MatchesRegex("Quaverly 1\\.2\\.2 panicked: panicked at .*crash\\.cpp:[0-9]+:[0-9]+" +
                                                c.first_line_end));
    EXPECT_EQ(lines[1], c.message_line);
    EXPECT_TRUE(reports(crash(), "fault").empty());
    fs::remove_all(crash());
  }
}

TEST_F(PanicDeathTest, AFatalToolkitMessageWritesAPanicFileAndOtherMessagesPassThrough) {
  EXPECT_EXIT(
      {
        start_up();
        qWarning("still a warning");
        qFatal("fatal text %d", 7);
      },
      testing::KilledBySignal(SIGABRT),
      testing::AllOf(testing::HasSubstr("still a warning"), testing::HasSubstr("fatal text 7")));
  const std::vector<std::string> lines = split(only_report(crash(), "panic"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::StartsWith("Quaverly 1.2.2 panicked: panicked at "));
  EXPECT_THAT(lines[0], testing::EndsWith(":"));
  EXPECT_EQ(lines[1], "fatal text 7");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(reports(crash(), "fault").empty());
}

}  // namespace
