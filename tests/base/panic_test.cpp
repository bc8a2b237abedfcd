/*
 * Checks the text of a panic report, then the ways a process comes to write one: an internal error
 * and an exception that nothing catches. The text is compared directly for fixed input. The rest
 * are death tests: a child process sets itself up, panics and dies by SIGABRT while the parent
 * matches its standard error. The parent then reads what the child left on disk, so those checks
 * must follow EXPECT_EXIT.
 */
#include "base/panic.h"
#include "support/report_support.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;
using report_support::frame_in;
using report_support::only_report;
using report_support::PanicDeathTest;
using report_support::parse_backtrace;
using report_support::ReportLine;
using report_support::reports;
using report_support::split;
using report_support::without_core_dump;

TEST(PanicReport, WritesTheWholeFile) {
  const ScopedEnv home("HOME", "/home/ann");
  // A report line gives the distance between a frame's two addresses: 0x1100 - 0x1000 is +0x100,
  // and 0x2fff - 0x2000 is +0xfff. The frame marked true is printed as Quaverly.exe whatever its
  // path; the other keeps its file name without the folder.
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

// ---- Panic hook

TEST_F(PanicDeathTest, AnInternalErrorWritesItsPanicFileAndReportsOnStandardError) {
  // Taken before the child starts, so that the parent can build the expected heading from the same
  // line and column.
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
  // Must stop the test on a mismatch: substr below throws if the file is shorter than the heading.
  ASSERT_TRUE(file.starts_with(head)) << file;
  ASSERT_TRUE(file.ends_with('\n'));
  const std::vector<ReportLine> trace = parse_backtrace(split(file.substr(head.size())));
  EXPECT_TRUE(std::ranges::any_of(trace, [](const ReportLine& l) { return l.module == "Quaverly.exe"; }));
  // The abort that ends a panic is no fault of its own.
  EXPECT_TRUE(reports(crash(), "fault").empty());
}

TEST_F(PanicDeathTest, WithoutACrashFolderAnInternalErrorStillReportsOnStandardError) {
  // No location is passed here, so the pattern expects the place of the call in this file.
  EXPECT_EXIT(
      {
        without_core_dump();
        install_panic_hook();
        internal_error("nowhere to write");
      },
      testing::KilledBySignal(SIGABRT), "Quaverly: internal error: nowhere to write\n  at .*panic_test\\.cpp:[0-9]+:[0-9]+");
  EXPECT_TRUE(fs::is_empty(folder()));
}

void throw_runtime_error() { throw std::runtime_error("escaped"); }
void throw_number() { throw 42; }
// An exception that leaves a noexcept function ends in std::terminate, so no handler further out,
// such as the death test's own, can catch it first.
void escape_noexcept(void (*thrower)()) noexcept { thrower(); }

TEST_F(PanicDeathTest, AnUncaughtExceptionWritesAPanicFile) {
  const struct {
    void (*thrower)();
    std::string standard_error;
    // MatchesRegex must match the whole line, so an empty ending also proves that no colon follows
    // the column.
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
    // The place is in panic.cpp, not at the throw.
    EXPECT_THAT(lines[0], testing::MatchesRegex("Quaverly 1\\.2\\.2 panicked: panicked at .*panic\\.cpp:[0-9]+:[0-9]+" +
                                                c.first_line_end));
    EXPECT_EQ(lines[1], c.message_line);
    EXPECT_TRUE(reports(crash(), "fault").empty());
    // Each case leaves a report, and only_report in the next round must find just its own.
    fs::remove_all(crash());
  }
}

}  // namespace
