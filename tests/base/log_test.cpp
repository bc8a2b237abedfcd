#include "base/log.h"
#include "support/log_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

using test_support::ScopedEnv;

using test_support::TempDir;

using log_support::is_log_line;
using log_support::lines_of;
using log_support::write_file;

TEST(LogTimeStamp, FormatsUtcByTheProlepticGregorianCalendar) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-1, "1970-01-01 00:00:00"},
      {INT64_MIN, "1970-01-01 00:00:00"},
      {946684799, "1999-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      {951868799, "2000-02-29 23:59:59"},
      {1741338302, "2025-03-07 09:05:02"},
      {2147483648, "2038-01-19 03:14:08"},
      {4107542399, "2100-02-28 23:59:59"},
      {4107542400, "2100-03-01 00:00:00"},
      {253402300800, "10000-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_time_stamp(c.seconds), c.text) << c.seconds;
}

TEST(ScrubUserProfile, ReplacesTheHomeFolderInBothForms) {
  const struct {
    std::optional<std::string> home;
    std::string text;
    std::string scrubbed;
  } cases[] = {
      {"/home/ann", "/home/ann/Music/a.wav and /home/ann", "~/Music/a.wav and ~"},
      {"/home/ann", "/HOME/ANN/x", "/HOME/ANN/x"},
      {"/srv/a\\b", "/srv/a\\b/x and /srv/a/b/y", "~/x and ~/y"},
      {"/abc", "/abc/x", "~/x"},
      {"/ab", "/ab/x", "/ab/x"},
      {"", "/x", "/x"},
      {std::nullopt, "/home/ann/x", "/home/ann/x"},
      // A home that is not UTF-8 could match half a character and leave the
      // log invalid.
      {"/home/\xC3", "/home/\xC3\xA9", "/home/\xC3\xA9"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(scrub_user_profile(c.text), c.scrubbed) << c.home.value_or("(unset)") << " " << c.text;
  }
}

TEST(LogLine, KeepsTheLast199OldLinesAndAppendsTheNewOne) {
  TempDir dir;
  std::string old;
  for (int i = 0; i < 250; ++i) old += "old " + std::to_string(i) + "\n";
  write_file(dir.path() / "log.txt", old);

  log_line_in(dir.path(), "new");

  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 199; ++i) EXPECT_EQ(lines[i], "old " + std::to_string(51 + i));
  EXPECT_TRUE(is_log_line(lines[199], "new")) << lines[199];
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
      << "only log.txt: no temporary file is left";
}

TEST(LogLine, RewritesOldContentAsLfLinesOfValidUtf8) {
  const struct {
    const char* name;
    std::optional<std::string> old;  // nullopt: no file yet
    std::string kept;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"no final lf", "a\nb", "a\nb\n"},
      {"empty line kept", "a\n\nb\n", "a\n\nb\n"},
      {"lone cr kept", "x\ry\r\n", "x\ry\n"},
      {"multi-byte", "caf\xC3\xA9\n", "caf\xC3\xA9\n"},
      {"invalid byte", "good\n\xFF\n", ""},
      {"surrogate", "a\xED\xA0\x80\n", ""},
      {"overlong", "\xC0\xAF\n", ""},
      {"cut short", "ok\n\xE2\x82", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.old) write_file(dir.path() / "log.txt", *c.old);
    log_line_in(dir.path(), "new");
    const std::string text = read_file(dir.path() / "log.txt");
    ASSERT_TRUE(text.starts_with(c.kept)) << c.name << ": " << text;
    const std::vector<std::string> added = lines_of(text.substr(c.kept.size()));
    ASSERT_EQ(added.size(), 1u) << c.name;
    EXPECT_TRUE(is_log_line(added[0], "new")) << c.name << ": " << added[0];
  }
}

// An old log that is not a regular file could hold the log lock forever (a
// FIFO without a writer) or feed the read without end (a link to a device).
// Each call runs in a child, so that a hang shows as a failure.
TEST(LogLine, ReplacesAnOldLogThatIsNotARegularFile) {
  const struct {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& elsewhere)> make;
  } cases[] = {
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& log, const fs::path&) { fs::create_symlink("/dev/zero", log); }},
      {"link to a file elsewhere",
       [](const fs::path& log, const fs::path& elsewhere) {
         write_file(elsewhere, "not the log\n");
         fs::create_symlink(elsewhere, log);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir, other;
    const fs::path log = dir.path() / "log.txt";
    const fs::path elsewhere = other.path() / "file";
    c.make(log, elsewhere);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      log_line_in(dir.path(), "new");
      ::_exit(0);
    }
    if (test_support::reap(pid, std::chrono::seconds(60)) != 0) {
      ADD_FAILURE() << c.name << ": the call did not return";
      continue;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log))) << c.name;
    const std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(is_log_line(lines[0], "new")) << c.name << ": " << lines[0];
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), "not the log\n") << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
        << c.name << ": only log.txt is left";
  }
}

// A log of any size costs a call the same: only its last 64 KiB are read,
// from the first line that starts within them.
TEST(LogLine, ReadsBackOnlyWholeLinesOfTheLast64KiB) {
  const auto numbered = [](int count, size_t length) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(length - 1, 'x');
      text += line + "\n";
    }
    return text;
  };
  const struct {
    const char* name;
    std::string old;
    int first_kept;  // of lines numbered up to 99
  } cases[] = {
      // 100,000 bytes: the tail starts inside line 34.
      {"tail starts mid-line", numbered(100, 1000), 35},
      // 102,400 bytes: the tail starts exactly at line 36.
      {"tail starts at a line", numbered(100, 1024), 36},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "log.txt", c.old);
    log_line_in(dir.path(), "new");
    const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
    const std::vector<std::string> old_lines = lines_of(c.old);
    ASSERT_EQ(lines.size(), static_cast<size_t>(100 - c.first_kept + 1)) << c.name;
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], old_lines[c.first_kept + i]) << c.name;
    EXPECT_TRUE(is_log_line(lines.back(), "new")) << c.name;
  }
}

TEST(LogLine, TrimsAHugeLogToItsLastLines) {
  constexpr off_t kHuge = off_t{500} << 20;
  const struct {
    const char* name;
    std::string end;  // written after 500 MB of one line
    std::vector<std::string> kept;
  } cases[] = {
      {"one line", "", {}},
      {"lines at the end", "\nold a\nold b\n", {"old a", "old b"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path log = dir.path() / "log.txt";
    {
      // A hole reads as zero bytes, which are valid UTF-8: one line that
      // costs no disk space.
      std::ofstream(log) << "start ";
      fs::resize_file(log, static_cast<uintmax_t>(kHuge));
      std::ofstream(log, std::ios::app) << c.end;
    }
    log_line_in(dir.path(), "new");
    const std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), c.kept.size() + 1) << c.name;
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(lines[i], c.kept[i]) << c.name;
    EXPECT_TRUE(is_log_line(lines.back(), "new")) << c.name;
  }
}

TEST(LogLine, WritesTheMessageScrubbed) {
  ScopedEnv home("HOME", "/home/ann");
  TempDir dir;
  log_line_in(dir.path(), "loading /home/ann/a.wav from /home/ann");
  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_log_line(lines[0], "loading ~/a.wav from ~")) << lines[0];
}

// Written as bytes: U+FFFD.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Line breaks and control characters in a message, which may come from a
// feed or a file name, would otherwise forge lines, wipe the old ones or
// drive the terminal that shows the log.
TEST(LogLine, OneCallIsOneLineWhateverTheMessageHolds) {
  const std::string r = kReplacement;
  const struct {
    const char* name;
    std::string message;
    std::string logged;
  } cases[] = {
      {"line feed", "a\nb", "a" + r + "b"},
      {"CR LF", "a\r\nb", "a" + r + r + "b"},
      {"lone CR", "a\rb", "a" + r + "b"},
      {"tab, vertical tab, form feed", "a\tb\vc\fd", "a" + r + "b" + r + "c" + r + "d"},
      {"NUL", std::string("a\0b", 3), "a" + r + "b"},
      {"window title", "\x1B]0;owned\x07", r + "]0;owned" + r},
      {"clear screen", "\x1B[2J", r + "[2J"},
      {"DEL", "a\x7F", "a" + r},
      {"U+0080", "\xC2\x80", r},
      {"NEL", "a\xC2\x85" "b", "a" + r + "b"},
      {"CSI", "\xC2\x9B" "2J", r + "2J"},
      {"U+009F", "\xC2\x9F", r},
      {"line separator", "a\xE2\x80\xA8" "b", "a" + r + "b"},
      {"paragraph separator", "a\xE2\x80\xA9" "b", "a" + r + "b"},
      // Bytes of C1 values inside other characters are no controls.
      {"no-break space", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"continuation bytes 0x80-0x9F", "\xE2\x80\x94 \xF0\x9F\x8E\xB9 \xC4\x80",
       "\xE2\x80\x94 \xF0\x9F\x8E\xB9 \xC4\x80"},
      {"printable ASCII", " ~!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}", " ~!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}"},
      // A lone C1 byte is not UTF-8 at all: one replacement as before.
      {"raw byte 0x85", "a\x85" "b", "a" + r + "b"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    log_line_in(dir.path(), "old");
    log_line_in(dir.path(), c.message);
    const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_TRUE(is_log_line(lines[1], c.logged)) << c.name << ": " << lines[1];
    EXPECT_EQ(single_line_text(c.message), c.logged) << c.name;
  }
}

// A version text from the update feed with 250 line breaks in it would have
// pushed the log's last 200 lines out and planted a line of its own.
TEST(LogLine, AMessageFullOfLineBreaksNeitherWipesTheLogNorForgesALine) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) log_line_in(dir.path(), "old " + std::to_string(i));
  const std::string version = "1.3.0" + std::string(250, '\n') + "[update] forged line";
  log_line_in(dir.path(), "[update] " + version + " (8) found");

  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 199; ++i) EXPECT_TRUE(is_log_line(lines[i], "old " + std::to_string(i + 1))) << lines[i];
  std::string replaced;
  for (int i = 0; i < 250; ++i) replaced += kReplacement;
  EXPECT_TRUE(is_log_line(lines[199], "[update] 1.3.0" + replaced + "[update] forged line (8) found")) << lines[199];
}

// A message with bytes that are not UTF-8 (a Linux file name, say) must not
// make the next call throw the whole log away.
TEST(LogLine, ReplacesInvalidUtf8InAMessage) {
  TempDir dir;
  log_line_in(dir.path(), "bad \xFF name \xE2\x82");
  log_line_in(dir.path(), "next");
  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(is_log_line(lines[0], "bad \xEF\xBF\xBD name \xEF\xBF\xBD")) << lines[0];
  EXPECT_TRUE(is_log_line(lines[1], "next")) << lines[1];
}

TEST(LogLine, WritesNothingIntoAFolderThatIsMissing) {
  TempDir dir;
  log_line_in(dir.path() / "gone", "x");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LogLine, LosesNoLineWhenThreadsLogAtOnce) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) log_line_in(dir.path(), "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i));
  }
  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), expected.size());
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const std::string message = line.size() > 20 ? line.substr(20) : "";
    EXPECT_TRUE(is_log_line(line, message) && expected.contains(message)) << line;
    seen.insert(message);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
      << "only log.txt: no temporary file is left";
}

}  // namespace
