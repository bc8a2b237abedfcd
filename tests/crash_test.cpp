/*
 * Checks log writing, home folder scrubbing, the data folder choice and the running markers by
 * calling the functions on real files in temporary folders and reading back what they left. The
 * log tests split the file with lines_of and match the stamp by shape with is_log_line, so they
 * need no fixed clock. HOME, XDG_DATA_HOME and the working directory belong to the whole process,
 * so tests change them through scoped guards that put the old values back. The crash folder is
 * process-wide too and is set once, so a single test covers the time before, during and after that
 * step.
 */
#include "crash.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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

// Moves the process into a folder for the length of a scope. Declare it after the TempDir it
// enters: destruction runs in reverse, so the process has left the folder by the time the TempDir
// goes.
class ScopedCwd {
 public:
  // old_ is initialised before the body runs, so it holds the folder that was current before the
  // move.
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }
  // A copy would go back to old_ a second time, perhaps in the middle of another scope's move.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

void write_file(const fs::path& p, const std::string& data) {
  // The stream closes when the function returns, so the bytes are in the file before the code
  // under test opens it.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The lines of a file that must end with LF.
std::vector<std::string> lines_of(const std::string& text) {
  // An EXPECT, since the ASSERT macros need a function that returns void; the split below goes on
  // after a failure.
  EXPECT_TRUE(text.ends_with('\n')) << text;
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines are kept: "a\n\nb\n" gives "a", "" and "b". Text after the last LF is left out,
  // which the check above has then already reported.
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  return lines;
}

// "YYYY-MM-DD HH:MM:SS " followed by the message.
bool is_log_line(const std::string& line, const std::string& message) {
  // A 'd' stands for one digit and the other characters for themselves, 20 in all with the closing
  // space. The digits' values are not checked, so a month of 99 would pass.
  static const std::string pattern = "dddd-dd-dd dd:dd:dd ";
  // Equal sizes make line[i] valid throughout the loop and leave exactly the message's length for
  // the final compare.
  if (line.size() != pattern.size() + message.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return line.compare(pattern.size(), std::string::npos, message) == 0;
}

// Times before 1970 come out as the epoch. The leap day rows cover both century rules: 951782400
// is 11016 days of 86400 seconds, which is 29 February 2000, while in 2100 the second after 28
// February is already 1 March. 2147483648 is one more than a signed 32-bit count can hold, and the
// last row needs a five-digit year.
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

// Matching is case-sensitive, and a home with a backslash is also found when written with a slash.
// Length matters as well: "/abc" is replaced, but the three characters of "/ab" are too few, so
// such a short home leaves the text alone.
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
    // Set anew for each row and restored at the end of it; nullopt stands for a HOME that is not
    // set.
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

// Old content is judged as a whole: one bad sequence drops the good lines too, so "good\n\xFF\n"
// keeps nothing. A lone CR is not a line end and stays, whereas the CR of a CRLF goes, and a
// missing final LF is added so that the new line starts on its own.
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
    // Must stop the test on failure: substr below throws when the text is shorter than the kept
    // part.
    ASSERT_TRUE(text.starts_with(c.kept)) << c.name << ": " << text;
    const std::vector<std::string> added = lines_of(text.substr(c.kept.size()));
    ASSERT_EQ(added.size(), 1u) << c.name;
    EXPECT_TRUE(is_log_line(added[0], "new")) << c.name << ": " << added[0];
  }
}

// A message may span lines. The stamp stands before the first one only, so the second is compared
// as plain text.
TEST(LogLine, WritesTheMessageScrubbedWithItsLineBreaks) {
  ScopedEnv home("HOME", "/home/ann");
  TempDir dir;
  log_line_in(dir.path(), "loading /home/ann/a.wav\nsecond line");
  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(is_log_line(lines[0], "loading ~/a.wav")) << lines[0];
  EXPECT_EQ(lines[1], "second line");
}

// A message with bytes that are not UTF-8 (a Linux file name, say) must not
// make the next call throw the whole log away.
TEST(LogLine, ReplacesInvalidUtf8InAMessage) {
  TempDir dir;
  log_line_in(dir.path(), "bad \xFF name \xE2\x82");
  // This call reads back what the first one wrote, so it shows whether that was valid UTF-8;
  // otherwise one line would be left instead of two.
  log_line_in(dir.path(), "next");
  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  // EF BF BD is U+FFFD, the replacement character. The cut-off pair E2 82 becomes one of them, not
  // one per byte.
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
  // 8 threads of 20 lines make 160, which stays under the cap of 200, so a missing line means a
  // lost write and not trimming.
  constexpr int kEach = 20;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; go and dir outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) log_line_in(dir.path(), "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // Releases the waiting threads together, so that their calls overlap as much as possible.
  go = true;
  for (std::thread& th : threads) th.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i));
  }
  const std::vector<std::string> lines = lines_of(read_file(dir.path() / "log.txt"));
  // The count and the set comparison below work together: the count catches a line written twice,
  // which a set would hide. The order between threads is left open.
  ASSERT_EQ(lines.size(), expected.size());
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    // Cuts off the 20 characters of the stamp. A shorter line gives an empty message, which is not
    // in expected and so fails, where substr alone could throw.
    const std::string message = line.size() > 20 ? line.substr(20) : "";
    EXPECT_TRUE(is_log_line(line, message) && expected.contains(message)) << line;
    seen.insert(message);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
      << "only log.txt: no temporary file is left";
}

// An XDG_DATA_HOME that is empty or relative counts as unset. With neither variable the result is
// the relative path "Quaverly", and the folder is created in each case, so every row runs inside a
// temporary working directory.
TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  TempDir dir;
  const fs::path xdg = dir.path() / "xdg";
  const fs::path home = dir.path() / "home";
  const struct {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"xdg set", xdg.string(), home.string(), xdg / "Quaverly"},
      {"xdg unset", std::nullopt, home.string(), home / ".local/share/Quaverly"},
      {"xdg empty", "", home.string(), home / ".local/share/Quaverly"},
      {"xdg relative", "relative/data", home.string(), home / ".local/share/Quaverly"},
      {"both unset", std::nullopt, std::nullopt, "Quaverly"},
  };
  for (const auto& c : cases) {
    TempDir cwd;
    ScopedCwd in(cwd.path());
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.expected) << c.name;
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
  }
}

// The crash folder is set once per process, so this is the only test that
// publishes it; it walks through a run in order.
TEST(CrashFolder, MarksEndedRunsAndKeepsItsOwnMarker) {
  // Stops here if the folder is already set, since the first steps below depend on it being
  // unknown.
  ASSERT_EQ(crash_dir(), nullptr) << "only this test may publish the crash folder";
  TempDir dir;
  const std::string own = std::to_string(::getpid());
  {
    // The working directory and both variables point into dir, so a log or marker written too
    // early would show up in the emptiness check.
    ScopedCwd in(dir.path());
    ScopedEnv x("XDG_DATA_HOME", dir.path().string());
    ScopedEnv h("HOME", dir.path().string());
    log_line("before the crash folder is known");
    remove_running_marker();
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }

  const fs::path data = dir.path() / "data";
  const fs::path folder = data / "Crash";
  fs::create_directories(folder);
  // Names that must not be taken for another run's marker: no number, stray characters, a second
  // sign, spaces, a number past 32 bits, another case or prefix, and this process's own number in
  // three spellings.
  const std::vector<std::string> left_alone = {
      "running-",           "running-+",      "running-12a", "running-4294967296", "running-99999999999999999999",
      "running--1",         "running-+-1",    "running- 1",  "running-1 ",         "Running-5",
      "ended-9",            "panic-3.txt",    "log.txt",     "running-" + own,     "running-+" + own,
      "running-00" + own,
  };
  for (const std::string& name : left_alone) write_file(folder / name, "kept");
  // The number is parsed and written out afresh, so "+0042" becomes "42". 4294967295 is the
  // largest 32-bit value and still counts; one more is in the list above.
  const struct {
    const char* from;
    const char* to;
  } renamed[] = {
      {"running-123", "ended-123"},
      {"running-+0042", "ended-42"},
      {"running-0", "ended-0"},
      {"running-4294967295", "ended-4294967295"},
  };
  for (const auto& r : renamed) write_file(folder / r.from, std::string("was ") + r.from);
  // The target of a rename already exists here; the running marker's content must replace it.
  write_file(folder / "ended-123", "stale");

  init_crash_folder(data);

  ASSERT_NE(crash_dir(), nullptr);
  EXPECT_EQ(*crash_dir(), folder);
  for (const auto& r : renamed) {
    EXPECT_FALSE(fs::exists(folder / r.from)) << r.from;
    EXPECT_EQ(read_file(folder / r.to), std::string("was ") + r.from) << r.to;
  }
  for (const std::string& name : left_alone) {
    // This one is left out because start-up writes the version into it, as checked below.
    if (name != "running-" + own) {
      EXPECT_EQ(read_file(folder / name), "kept") << name;
    }
  }
  EXPECT_EQ(read_file(folder / ("running-" + own)), "1.2.2");
  EXPECT_FALSE(fs::exists(folder / ("ended-" + own)));
  // Nothing is added or lost: the own marker was already in left_alone, and the stale ended-123
  // merged with the renamed file.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
            left_alone.size() + std::size(renamed));

  log_line("after");
  const std::vector<std::string> lines = lines_of(read_file(folder / "log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  // The old log had no final LF, yet "kept" remains a line of its own.
  EXPECT_EQ(lines[0], "kept");
  EXPECT_TRUE(is_log_line(lines[1], "after")) << lines[1];

  // A second start-up in the same process neither moves the folder nor
  // writes a marker elsewhere.
  const fs::path other = dir.path() / "other";
  init_crash_folder(other);
  EXPECT_EQ(*crash_dir(), folder);
  EXPECT_FALSE(fs::exists(other / "Crash" / ("running-" + own)));

  // The second call finds no marker and must do no harm. Removal goes by the exact name, so the
  // "+" spelling stays.
  remove_running_marker();
  remove_running_marker();
  EXPECT_FALSE(fs::exists(folder / ("running-" + own)));
  EXPECT_EQ(read_file(folder / ("running-+" + own)), "kept");
}

}  // namespace
