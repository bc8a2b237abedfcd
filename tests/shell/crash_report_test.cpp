/*
 * Checks the crash prompt from the names in the crash folder to the finished mail link. Name
 * prefixes decide the dialog's title and which entries are reported and later deleted. The report
 * joins a version line, those files and the end of the log, and the link then trims it until its
 * encoded form fits. Trimming counts characters while the link's limit counts encoded bytes, so
 * the two are tested apart before they are tested together. The prompt tests put FakeDesktop in
 * place of the dialog and the link opener, but work on real files in temporary folders.
 */
#include "base/version.h"
#include "shell/crash_report.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Written as bytes: the texts must hold exactly these characters.
constexpr char kNbsp[] = "\xC2\xA0";
// One character in three bytes: a trim budget counts it once, while percent encoding turns it into
// nine bytes.
constexpr char kEllipsis[] = "\xE2\x80\xA6";
// Stands between a shortened head and the log lines that are kept. It is 19 characters long, less
// than the 40 that trimming sets aside for it, so a trimmed text can end up shorter than its
// budget.
const std::string kSeparator = std::string("\n") + kEllipsis + "\nLast log lines:\n";

// Binary mode keeps CR, LF and broken UTF-8 as given. The stream closes on return, so the code
// under test finds the whole file.
void write_file(const fs::path &p, const std::string &data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A directory iterator gives no fixed order, so the names are sorted before they are compared.
// Links and folders are listed by their own names too.
std::vector<std::string> files_in(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::string repeat(const std::string &piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "line-01" .. up to count, one per line, each ending with LF.
std::string numbered_lines(const std::string &stem, int from, int to) {
  std::string out;
  // The leading zero keeps lines equally long up to 99, which the character counts in the trim
  // cases depend on.
  for (int i = from; i <= to; ++i) out += stem + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The dialog's texts and title

TEST(CrashPromptTexts, AreExactlyTheseBytes) {
  // A no-break space looks like a plain one in most editors, so the texts are put together from
  // kNbsp to make a mix-up fail here.
  EXPECT_EQ(kCrashTitleFault, std::string("Quaverly quit unexpectedly last") + kNbsp + "time");
  EXPECT_EQ(kCrashTitleEnded, std::string("Quaverly didn\xE2\x80\x99t close normally last") + kNbsp + "time");
  EXPECT_EQ(kCrashBody, std::string("Send a report to Brelvin so it can be fixed? It says what Quaverly was doing "
                                    "when it stopped, and nothing about your sounds: no audio, no") +
                            kNbsp + "names.");
  EXPECT_EQ(kCrashSendButton, std::string("Send report") + kEllipsis);
  EXPECT_EQ(kCrashNotNowButton, "Not now");
}

// The hyphen and the lower case are part of the prefix, so "panic", "fault.txt" and "Panic-1.txt"
// do not count, whereas "panic-" with nothing after it does. One such file outweighs any number of
// ended- files.
TEST(CrashPromptTitle, NamesAFaultOnlyWhenAPanicOrFaultFileIsThere) {
  struct Case {
    std::vector<std::string> files;
    std::string_view title;
  };
  const std::vector<Case> cases = {
      {{}, kCrashTitleEnded},
      {{"log.txt", "running-4"}, kCrashTitleEnded},
      {{"ended-12"}, kCrashTitleEnded},
      {{"ended-12", "panic-3.txt"}, kCrashTitleFault},
      {{"fault-9.txt"}, kCrashTitleFault},
      {{"panic-"}, kCrashTitleFault},
      {{"panic", "fault.txt", "Panic-1.txt", "ended-1"}, kCrashTitleEnded},
  };
  for (const Case &c : cases) {
    TempDir dir;
    for (const std::string &name : c.files) write_file(dir.path() / name, "x");
    EXPECT_EQ(crash_prompt_title(list_crash_files(dir.path())), c.title) << testing::PrintToString(c.files);
  }
  // A folder that does not exist lists no files, and an empty list gives the milder title.
  EXPECT_EQ(crash_prompt_title(list_crash_files("/nonexistent/quaverly-crash")), kCrashTitleEnded);
}

TEST(CrashFiles, AreTheEndedPanicAndFaultFilesInNameOrder) {
  TempDir dir;
  for (const char *name : {"panic-7.txt", "log.txt", "running-3", "ended-12", "fault-9.txt", "ended-", "notes",
                           "Ended-1", "ended-100"}) {
    write_file(dir.path() / name, "x");
  }
  // Names sort as text and not by number, so ended-100 comes before ended-12 because "0" sorts
  // before "2".
  EXPECT_EQ(list_crash_files(dir.path()),
            (std::vector<std::string>{"ended-", "ended-100", "ended-12", "fault-9.txt", "panic-7.txt"}));
}

// ---------------------------------------------------------------------------
// Encoding and trimming

TEST(PercentEncode, KeepsUnreservedAsciiAndEncodesEveryOtherByte) {
  // Encoding goes byte by byte with upper-case hex digits, so a two-byte character gives two
  // escapes. The last row passes its length, as the string would otherwise end at its zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b~", "a%20b~"},
      {"\xC3\xA9", "%C3%A9"},
      {kNbsp, "%C2%A0"},
      {kEllipsis, "%E2%80%A6"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"&=?/%+#@:", "%26%3D%3F%2F%25%2B%23%40%3A"},
      {"\n\r\t", "%0A%0D%09"},
      {std::string("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto &[text, encoded] : cases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

// A text over its budget keeps two thirds of the budget as head, and 40 characters go to the
// separator. The rest is room for log lines, taken from the newest backwards, each costing its
// length plus one.
TEST(TrimReport, CutsInCharactersToTwoThirdsOfHeadAndTheNewestLogLinesThatFit) {
  const std::string marker = "\nLast log lines:\n";
  const std::string log = numbered_lines("line-", 1, 30);  // 7 characters a line
  struct Case {
    std::string name;
    std::string text;
    size_t budget;
    std::string expected;
  };
  // In the last row the room is 30 - 20 - 40, which is below zero. It must count as no room, since
  // an unsigned result that wrapped round would let the line "a" in.
  const std::vector<Case> cases = {
      {"a text that fits is kept whole", repeat("a", 1000), 1800, repeat("a", 1000)},
      {"exactly the budget still fits", repeat("a", 300), 300, repeat("a", 300)},
      // Room 300 - 200 - 40 = 60: seven lines of 7 + 1.
      {"a long head keeps 200 of 300 and then the last lines", repeat("h", 3000) + marker + log, 300,
       repeat("h", 200) + kSeparator + "line-24\nline-25\nline-26\nline-27\nline-28\nline-29\nline-30"},
      {"without the heading the separator is still added", repeat("x", 500), 300, repeat("x", 200) + kSeparator},
      {"two-byte characters count once", repeat("\xC3\xA9", 600), 300, repeat("\xC3\xA9", 200) + kSeparator},
      // Room 210 - 140 - 40 = 30: "b" fits, the long line before it does
      // not, and "a" before that is not tried.
      {"the walk stops at the first line that does not fit",
       repeat("h", 300) + marker + "a\n" + repeat("L", 40) + "\nb\n", 210,
       repeat("h", 140) + kSeparator + "b"},
      {"CR before LF is dropped from log lines", repeat("h", 300) + marker + "x\r\ny\r\n", 150,
       repeat("h", 100) + kSeparator + "x\ny"},
      {"a tiny budget keeps no log lines", repeat("h", 100) + marker + "a\n", 30, repeat("h", 20) + kSeparator},
  };
  for (const Case &c : cases) EXPECT_EQ(trim_report(c.text, c.budget), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// The mail link

std::string link_with_body(const std::string &body) {
  // The subject is already encoded here, and the body has to be passed in encoded form as well.
  return "mailto:" + std::string(kSupportAddress) + "?subject=Quaverly%201.2.2%20crash%20report&body=" + body;
}

// A report that is too long is trimmed to 1800 characters, then 1700 and so on down to 300, until
// its encoding takes at most 1900 bytes. For 3000 spaces, budget 1000 keeps 666 of them, or 1998
// bytes, and budget 900 keeps 600, or 1800 bytes plus 39 for the separator.
TEST(CrashMailLink, TrimsStepByStepUntilTheEncodedBodyFitsButNotBelow300) {
  struct Case {
    std::string name;
    std::string report;
    size_t budget_used;  // 0: the report whole
  };
  const std::vector<Case> cases = {
      {"1000 characters that encode to 1000 bytes go whole", repeat("a", 1000), 0},
      {"plain letters fit at the first budget", repeat("a", 3000), 1800},
      // Three bytes each: 600 kept characters and the separator fit, 666 do not.
      {"spaces need budgets down to 900", repeat(" ", 3000), 900},
      // Nine bytes each: only the 200 of budget 300 fit.
      {"three-byte characters go down to 300", repeat(kEllipsis, 3000), 300},
      // Twelve bytes each: nothing fits, and 300 is the last step.
      {"four-byte characters stop at 300 all the same", repeat("\xF0\x9F\x98\x80", 3000), 300},
  };
  for (const Case &c : cases) {
    // The expected body comes from trim_report itself, so these rows check only which budget is
    // chosen. The trimming has its own test above.
    const std::string body = percent_encode(c.budget_used == 0 ? c.report : trim_report(c.report, c.budget_used));
    EXPECT_EQ(crash_mail_link(c.report), link_with_body(body)) << c.name;
  }
  // Shows that the last row really is over the limit: 200 characters of 12 bytes and the
  // separator's 39 make 2439 bytes, and the link is made regardless.
  EXPECT_GT(percent_encode(trim_report(repeat("\xF0\x9F\x98\x80", 3000), 300)).size(), 1900u);
}

// Right at the link's limit: a report whose encoding takes 1899, 1900 or 1901
// bytes. Each space is three bytes ("%20"), each letter one.
TEST(CrashMailLink, SendsUpTo1900EncodedBytesWholeAndTrimsOneMore) {
  const std::string spaces(100, ' ');
  const std::string encoded_spaces = repeat("%20", 100);
  const std::string encoded_separator = "%0A%E2%80%A6%0ALast%20log%20lines%3A%0A";
  struct Case {
    std::string name;
    std::string report;
    std::string body;
  };
  // The third report has only 1701 characters, so budget 1800 leaves it whole at 1901 bytes.
  // Budget 1700 is the first that shortens it, to 100 spaces and 1033 letters.
  const std::vector<Case> cases = {
      {"1899 bytes", spaces + repeat("a", 1599), encoded_spaces + repeat("a", 1599)},
      {"1900 bytes", spaces + repeat("a", 1600), encoded_spaces + repeat("a", 1600)},
      // 1701 characters: the next budget, 1700, keeps the first 1133 of them
      // and the separator.
      {"1901 bytes", spaces + repeat("a", 1601), encoded_spaces + repeat("a", 1033) + encoded_separator},
  };
  for (const Case &c : cases) EXPECT_EQ(crash_mail_link(c.report), link_with_body(c.body)) << c.name;
}

// ---------------------------------------------------------------------------
// The report

TEST(CrashReport, HoldsTheFirstLineTheCrashFilesInNameOrderAndTheLast40LogLines) {
  TempDir dir;
  // Sets the home folder that the panic text mentions, so the report must show that path as "~".
  const ScopedEnv home("HOME", "/home/quaverly-report");
  const std::string panic = "Quaverly 1.2.2 panicked: panicked at /home/quaverly-report/src/a.cpp:10:5:\nboom\n\n  0  x\n";
  const std::string fault = "Quaverly 1.2.2 quit unexpectedly: EXCEPTION_ACCESS_VIOLATION\n  0  Quaverly.exe  +0x1a2b\n\n";
  write_file(dir.path() / "panic-7.txt", panic);
  write_file(dir.path() / "fault-9.txt", fault);
  // An ended- file adds a sentence with its name and not its content, while the panic and fault
  // files are copied in.
  write_file(dir.path() / "ended-12", "1.2.2");
  write_file(dir.path() / "running-3", "1.2.2");
  write_file(dir.path() / "notes.txt", "not in the report");
  write_file(dir.path() / "log.txt", numbered_lines("2025-03-07 09:05:02 [audio] line ", 1, 45));

  std::string log_tail;
  // Of the 45 log lines the last 40 are numbers 6 to 45. The final line feed is left out because
  // the report does not end with one.
  for (int i = 6; i <= 45; ++i) {
    log_tail += "2025-03-07 09:05:02 [audio] line " + std::string(i < 10 ? "0" : "") + std::to_string(i);
    if (i < 45) log_tail += '\n';
  }
  const std::string expected = "Quaverly 1.2.2 (7), Debian GNU/Linux 12 (bookworm) (kernel 6.1.0), x86_64\n\n"
                               "A run ended without quitting (ended-12).\n" +
                               fault + "\n" +
                               "Quaverly 1.2.2 panicked: panicked at ~/src/a.cpp:10:5:\nboom\n\n  0  x\n" + "\n" +
                               "\nLast log lines:\n" + log_tail;
  EXPECT_EQ(crash_report(dir.path(), "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)", "x86_64"), expected);
}

// Each entry is named like a panic file but cannot be used as text. The report must still be
// finished, with an empty line in that file's place and nothing from behind the link.
TEST(CrashReport, AFileThatIsNoReadableUtf8TextGivesOnlyItsLineFeed) {
  TempDir outside;
  write_file(outside.path() / "secret.txt", "not to be mailed");
  const std::string report_start = "Quaverly 1.2.2 (7), S, A\n\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path &)> make;  // makes "panic-1.txt"
  };
  const std::vector<Case> cases = {
      {"not UTF-8", [](const fs::path &f) { write_file(f, "bad \xFF\xFE text"); }},
      // A writer that never comes would hold the main thread for good.
      {"a FIFO", [](const fs::path &f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link", [&](const fs::path &f) { fs::create_symlink(outside.path() / "secret.txt", f); }},
      {"a folder", [](const fs::path &f) { fs::create_directory(f); }},
      {"over 1 MiB", [](const fs::path &f) { write_file(f, std::string(1024 * 1024 + 1, 'x')); }},
  };
  for (const Case &c : cases) {
    TempDir dir;
    c.make(dir.path() / "panic-1.txt");
    EXPECT_EQ(crash_report(dir.path(), "S", "A"), report_start + "\n\nLast log lines:\n") << c.name;
  }
  TempDir dir;
  // The size limit is inclusive: exactly 1 MiB is copied in, while one byte more, in the table
  // above, is left out.
  write_file(dir.path() / "fault-1.txt", std::string(1024 * 1024, 'x'));
  EXPECT_EQ(crash_report(dir.path(), "S", "A"), report_start + std::string(1024 * 1024, 'x') + "\n\nLast log lines:\n")
      << "1 MiB is still read";
}

TEST(CrashReport, ALogThatCannotBeReadGivesNoLinesAndAHugeOneOnlyItsEnd) {
  const std::string empty_report = "Quaverly 1.2.2 (7), S, A\n\n\nLast log lines:\n";
  {
    TempDir dir;
    EXPECT_EQ(crash_report(dir.path(), "S", "A"), empty_report) << "no log";
  }
  {
    TempDir dir;
    // One broken byte in the part that is read drops all the log lines, the good ones around it
    // included.
    write_file(dir.path() / "log.txt", "a\n\xFF\nb\n");
    EXPECT_EQ(crash_report(dir.path(), "S", "A"), empty_report) << "not UTF-8";
  }
  {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "log.txt").c_str(), 0600), 0);
    EXPECT_EQ(crash_report(dir.path(), "S", "A"), empty_report) << "a FIFO";
  }
  {
    // Broken bytes far before the end are never read.
    TempDir dir;
    // The log is about 200,000 bytes with its only broken byte at the very start, so lines can
    // appear in the report only if reading is limited to the end.
    write_file(dir.path() / "log.txt", "\xFF\n" + repeat(std::string(99, 'x') + "\n", 2000) + "last\r\n");
    const std::string report = crash_report(dir.path(), "S", "A");
    EXPECT_TRUE(report.ends_with("\n" + std::string(99, 'x') + "\nlast")) << report.substr(report.size() - 200);
    // Two line feeds follow the version line and two surround the log heading, which makes 4. The
    // 40 log lines have 39 between them.
    EXPECT_EQ(std::ranges::count(report, '\n'), 4 + 39);
  }
}

TEST(SystemText, IsThePrettyNameAndTheKernelRelease) {
  struct Case {
    std::string os_release;
    std::optional<std::string_view> kernel;
    std::string expected;
  };
  // The name may stand in double quotes, in single quotes or bare, and escaped quotes are undone.
  // PRETTY_NAMES must not match as a prefix, a missing name becomes "Linux", a missing kernel "?",
  // and a broken byte the replacement character.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "6.6.1", "Alpine Linux v3.19 (kernel 6.6.1)"},
      {"PRETTY_NAME=Plain\n", "5", "Plain (kernel 5)"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "5", "Say \"hi\" (kernel 5)"},
      {"PRETTY_NAMES=\"No\"\nNAME=Other\n", "5", "Linux (kernel 5)"},
      {"", std::nullopt, "Linux (kernel ?)"},
      {"PRETTY_NAME=\"Bad \xFF\"\n", "5", "Bad \xEF\xBF\xBD (kernel 5)"},
  };
  for (const Case &c : cases) EXPECT_EQ(system_text_from(c.os_release, c.kernel), c.expected) << c.os_release;
  // Runs against the real machine, whose name and kernel vary, so only the fixed part between them
  // is checked.
  EXPECT_TRUE(system_text().find(" (kernel ") != std::string::npos) << system_text();
}

// ---------------------------------------------------------------------------
// The prompt

struct FakeDesktop {
  // Inside the initialisers the names mean the parameters, so the member modal points at the
  // caller's bool, the same one that is passed to crash_prompt.
  FakeDesktop(std::optional<std::string> answer, const bool &modal) : answer(std::move(answer)), modal(&modal) {}

  std::optional<std::string> answer;
  // A pointer and not a copy, so that ask sees the flag as it is while the dialog is up. The bool
  // must outlive this object.
  const bool *modal;
  std::vector<std::string> asked;  // the titles
  std::vector<bool> modal_while_asked;
  std::vector<std::string> opened;

  // The lambdas capture this, so the desktop must stay alive and in place while the seams are in
  // use.
  CrashPromptSeams seams() {
    return CrashPromptSeams{
        .ask =
            [this](std::string_view title) {
              asked.emplace_back(title);
              modal_while_asked.push_back(*modal);
              return answer;
            },
        .open_link = [this](const std::string &link) { opened.push_back(link); },
        .system_text = [] { return std::string("Debian (kernel 6)"); },
        .architecture = [] { return std::string("x86_64"); },
    };
  }
};

// Three names that must be deleted and three that must stay. The panic and fault files also make
// the title the one for a fault.
void plant_crash_files(const fs::path &folder) {
  for (const char *name : {"ended-5", "panic-6.txt", "fault-7.txt", "log.txt", "running-8", "notes"}) {
    write_file(folder / name, "1.2.2");
  }
}

// Covers the other button, a dialog closed without an answer, and "Send report" without its
// ellipsis, which is not the send button's exact text.
TEST(CrashPrompt, AnyAnswerButSendDeletesTheCrashFilesAndOpensNothing) {
  for (const std::optional<std::string> &answer :
       std::vector<std::optional<std::string>>{std::string(kCrashNotNowButton), std::nullopt, "Send report"}) {
    TempDir dir;
    plant_crash_files(dir.path());
    bool modal = false;
    FakeDesktop desktop(answer, modal);
    crash_prompt(&dir.path(), modal, desktop.seams());
    EXPECT_EQ(desktop.asked, std::vector<std::string>{std::string(kCrashTitleFault)});
    EXPECT_EQ(desktop.modal_while_asked, std::vector<bool>{true});
    EXPECT_FALSE(modal);
    EXPECT_TRUE(desktop.opened.empty()) << answer.value_or("(closed)");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"log.txt", "notes", "running-8"}));
  }
}

TEST(CrashPrompt, SendHandsTheOpenerTheExactMailLinkAndThenDeletesTheCrashFiles) {
  TempDir dir;
  write_file(dir.path() / "ended-5", "1.2.2");
  write_file(dir.path() / "running-8", "1.2.2");
  write_file(dir.path() / "log.txt", "2025-03-07 09:05:02 [audio] started\n");
  bool modal = false;
  FakeDesktop desktop(std::string(kCrashSendButton), modal);
  crash_prompt(&dir.path(), modal, desktop.seams());
  EXPECT_EQ(desktop.asked, std::vector<std::string>{std::string(kCrashTitleEnded)});
  // The body names ended-5, so the report must have been put together before that file was
  // deleted.
  EXPECT_EQ(desktop.opened,
            std::vector<std::string>{link_with_body(
                "Quaverly%201.2.2%20%287%29%2C%20Debian%20%28kernel%206%29%2C%20x86_64%0A%0A"
                "A%20run%20ended%20without%20quitting%20%28ended-5%29.%0A"
                "%0ALast%20log%20lines%3A%0A2025-03-07%2009%3A05%3A02%20%5Baudio%5D%20started")});
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"log.txt", "running-8"}));
}

// A folder, a link or a FIFO named like a crash file goes too: left there,
// it would make every later start ask again. Links are removed, never
// followed.
TEST(CrashPrompt, RemovesCrashEntriesThatAreNoRegularFilesWithoutFollowingLinks) {
  TempDir dir, outside;
  const fs::path &crash = dir.path();
  write_file(outside.path() / "keep.txt", "not ours");
  fs::create_directory(outside.path() / "folder");
  write_file(outside.path() / "folder" / "inner.txt", "not ours");
  // A crash entry with a folder inside it and a link inside that: the deletion has to go down the
  // whole tree, yet remove the link itself and leave what it points to.
  fs::create_directories(crash / "ended-x" / "sub");
  write_file(crash / "ended-x" / "file", "x");
  fs::create_directory_symlink(outside.path() / "folder", crash / "ended-x" / "sub" / "link");
  fs::create_directory(crash / "panic-empty");
  fs::create_symlink(outside.path() / "keep.txt", crash / "panic-1.txt");
  fs::create_directory_symlink(outside.path() / "folder", crash / "fault-2.txt");
  ASSERT_EQ(::mkfifo((crash / "ended-3").c_str(), 0600), 0);
  // A folder named running- is no crash entry and has to stay, just like the file running-8.
  fs::create_directory(crash / "running-9");
  write_file(crash / "log.txt", "2025-03-07 09:05:02 [audio] started\n");
  write_file(crash / "running-8", "1.2.2");

  bool modal = false;
  // Choosing to send makes the report run over these folders, links and the FIFO first, so it must
  // get past them without hanging before anything is deleted.
  FakeDesktop desktop(std::string(kCrashSendButton), modal);
  crash_prompt(&crash, modal, desktop.seams());
  EXPECT_EQ(desktop.opened.size(), 1u);
  EXPECT_EQ(files_in(crash), (std::vector<std::string>{"log.txt", "running-8", "running-9"}));
  EXPECT_TRUE(list_crash_files(crash).empty()) << "the next start has nothing to ask about";
  // Both outside files were within reach through links, so their unchanged text shows that no link
  // was followed.
  EXPECT_EQ(test_support::read_file(outside.path() / "keep.txt"), "not ours");
  EXPECT_EQ(test_support::read_file(outside.path() / "folder" / "inner.txt"), "not ours");
}

// The folder is passed as a pointer so that null can mean there is none. The question is still
// asked, and the mail then has an empty body without even the version line.
TEST(CrashPrompt, WithoutACrashFolderSendMailsAnEmptyReport) {
  bool modal = false;
  FakeDesktop desktop(std::string(kCrashSendButton), modal);
  crash_prompt(nullptr, modal, desktop.seams());
  EXPECT_EQ(desktop.asked, std::vector<std::string>{std::string(kCrashTitleEnded)});
  EXPECT_EQ(desktop.opened, std::vector<std::string>{link_with_body("")});
}

}  // namespace
