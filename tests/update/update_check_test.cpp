#include "update/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_support.h"
#include "support/test_support.h"
#include "support/update_fixture.h"
#include "update/release_notes.h"

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_file;
using update_support::bytes_of;
using update_support::FakeDialogs;
using update_support::feed_with_item;
using update_support::SigningKey;
using update_support::update_lines;
using update_support::UpdateServerTest;
using update_support::UpdateTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const auto kLogFolder = ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// ---------------------------------------------------------------------------
// The fetch rule and the progress lines, over a scripted client

struct ScriptedResponse {
  std::expected<ResponseHead, std::string> head;
  std::vector<std::vector<uint8_t>> pieces;
};

// Hands each URL's pieces to the sink, stopping where the sink does.
HttpGet scripted_get(std::map<std::string, ScriptedResponse> responses, std::vector<std::string> *asked = nullptr) {
  return [responses = std::move(responses), asked](const std::string &url, const std::string &,
                                                   const BodySink &sink) -> std::expected<ResponseHead, std::string> {
    if (asked) asked->push_back(url);
    const auto found = responses.find(url);
    if (found == responses.end()) return std::unexpected("no such host");
    const ScriptedResponse &r = found->second;
    if (!r.head) return r.head;
    for (const std::vector<uint8_t> &piece : r.pieces) {
      if (!sink(*r.head, piece)) return std::unexpected("the sink stopped the transfer");
    }
    return r.head;
  };
}

TEST(FetchBody, FollowsTheRuleForEveryOutcome) {
  const std::vector<uint8_t> eight(8, 'x');
  const std::map<std::string, ScriptedResponse> responses{
      {"https://a/ok", {ResponseHead{200, {}}, {eight, eight}}},
      {"https://a/404", {ResponseHead{404, {}}, {eight}}},
      {"https://a/503-empty", {ResponseHead{503, {}}, {}}},
      {"https://a/broken", {std::unexpected("Connection refused"), {}}},
      {"http://a/ok", {ResponseHead{200, {}}, {eight}}},
      {"HTTPS://a/ok", {ResponseHead{200, {}}, {eight}}},
  };
  struct Case {
    std::string url;
    uint64_t cap;
    std::expected<size_t, std::string> result;
  } cases[] = {
      {"https://a/ok", 16, size_t{16}},
      {"https://a/ok", 15, std::unexpected("more than 15 bytes")},
      {"https://a/404", 100, std::unexpected("HTTP 404")},
      {"https://a/503-empty", 100, std::unexpected("HTTP 503")},
      {"https://a/broken", 100, std::unexpected("Connection refused")},
      {"http://a/ok", 100, std::unexpected("only https")},
      {"HTTPS://a/ok", 100, std::unexpected("only https")},
  };
  std::vector<std::string> asked;
  const HttpGet get = scripted_get(responses, &asked);
  for (const Case &c : cases) {
    const auto body = fetch_body(get, c.url, "", c.cap);
    if (c.result) {
      ASSERT_TRUE(body) << c.url << ": " << body.error();
      EXPECT_EQ(body->size(), *c.result) << c.url;
    } else {
      ASSERT_FALSE(body) << c.url;
      EXPECT_EQ(body.error(), c.result.error()) << c.url;
    }
  }
  // Only https URLs reach the client.
  EXPECT_EQ(std::ranges::count_if(asked, [](const std::string &u) { return !u.starts_with("https://"); }), 0);
}

TEST(DownloadProgress, LogsEveryQuarterOfTheKnownSize) {
  struct Case {
    const char *name;
    std::optional<std::string> content_length;
    uint64_t feed_length;
    std::vector<uint64_t> pieces;
    std::vector<uint64_t> logged;
  } cases[] = {
      {"header size, small pieces", "400", 0, {50, 50, 50, 50, 50, 50, 50, 50}, {25, 50, 75, 100}},
      {"uneven pieces skip ahead", "100", 0, {30, 30, 40}, {30, 60, 100}},
      {"one piece", "100", 0, {100}, {100}},
      {"feed length without header", std::nullopt, 200, {100, 100}, {50, 100}},
      {"header wins over feed length", "100", 1000, {50, 50}, {50, 100}},
      {"header with a plus sign", "+100", 0, {100}, {100}},
      {"header not a number: feed length", "1 00", 200, {100, 100}, {50, 100}},
      {"header with a control byte: feed length", "100\x01", 200, {200}, {100}},
      {"no size at all", std::nullopt, 0, {100, 100}, {}},
      {"header of 0 and no feed length", "0", 0, {100}, {}},
  };
  for (const Case &c : cases) {
    DownloadProgress progress{.length = c.feed_length};
    const ResponseHead head{200, c.content_length};
    std::vector<uint64_t> logged;
    for (const uint64_t piece : c.pieces) {
      if (const std::optional<uint64_t> percent = count_piece(progress, head, piece)) logged.push_back(*percent);
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST(InstallerFileName, ReplacesWhatAFileNameCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.3.0", "Quaverly 1.3.0 Setup"},
      {"1/3\\0:*?\"<>|", "Quaverly 1_3_0_______ Setup"},
      {"../..", "Quaverly .._.. Setup"},
      {"1\t3\n0\x7f", "Quaverly 1_3_0_ Setup"},
      {"1.3 \u00e9\u0085", "Quaverly 1.3 \u00e9_ Setup"},
  };
  for (const auto &[version, name] : cases) EXPECT_EQ(installer_file_name(version), name) << version;
}

TEST(RestartPrompt, IsOneSentenceWithoutNotes) {
  EXPECT_EQ(restart_prompt_text("1.3.0", ""), "Quaverly 1.3.0 is ready to install. You have 1.2.2.");
  EXPECT_EQ(restart_prompt_text("1.3.0", "Version 1.3\n\u2022 Faster"),
            "Quaverly 1.3.0 is ready to install. You have 1.2.2.\n\nVersion 1.3\n\u2022 Faster");
}

// Text from the feed cannot turn the program's sentence around, nor make
// "txt.exe" read "exe.txt".
TEST(RestartPrompt, FeedTextLosesItsBidiControls) {
  const std::string sentence = "Quaverly 1.3.0 is ready to install. You have 1.2.2.";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"\u202E1.3.0", "", sentence},
      {"1.3.0", "Open \u202Etxt.exe\u202C first", sentence + "\n\nOpen txt.exe first"},
      {"\u202A\u202B1.3\u202D.0\u202C", "\u2066a\u2069 \u2067b\u2069 \u2068c\u2069", sentence + "\n\na b c"},
      // Marks and neighbours of the controls are no controls.
      {"1.3.0\u200F", "\u2029\u202F\u2065\u206A", "Quaverly 1.3.0\u200F is ready to install. You have 1.2.2.\n\n\u2029\u202F\u2065\u206A"},
  };
  for (const auto &[version, notes, text] : cases) EXPECT_EQ(restart_prompt_text(version, notes), text) << version;
}

// Who sees what: a user-started check shows its failures, a scheduled one
// only logs them.
TEST_F(UpdateTest, FailuresAreShownOnlyToTheUserWhoAsked) {
  const SigningKey key;
  const std::vector<uint8_t> installer = bytes_of("#!/bin/sh\n");
  const std::string up_to_date =
      "<rss><channel><item><enclosure url=\"https://a/i\" sparkle:os=\"linux\" "
      "sparkle:version=\"7\"/></item></channel></rss>";
  const std::vector<uint8_t> oversized(kFeedCap + 1, ' ');
  struct Case {
    const char *name;
    std::map<std::string, ScriptedResponse> responses;
    std::string line;
    std::string message;
  } cases[] = {
      {"feed fails",
       {{"https://a/feed", {ResponseHead{503, {}}, {}}}},
       "[update] the feed: HTTP 503",
       kCannotCheckMessage},
      {"feed too long",
       {{"https://a/feed", {ResponseHead{200, {}}, {oversized}}}},
       "[update] the feed: more than 4194304 bytes",
       kCannotCheckMessage},
      {"up to date",
       {{"https://a/feed", {ResponseHead{200, {}}, {bytes_of(up_to_date)}}}},
       "[update] up to date",
       kUpToDateMessage},
      {"download fails",
       {{"https://a/feed", {ResponseHead{200, {}}, {bytes_of(feed_with_item("https://a/i", 10, key.sign(installer)))}}},
        {"https://a/i", {std::unexpected("Connection reset"), {}}}},
       "[update] the download: Connection reset",
       kCannotCheckMessage},
      // Stopped one byte past the feed's length rather than read to the end.
      {"download longer than the feed says",
       {{"https://a/feed", {ResponseHead{200, {}}, {bytes_of(feed_with_item("https://a/i", 4, key.sign(installer)))}}},
        {"https://a/i", {ResponseHead{200, {}}, {installer}}}},
       "[update] the download isn't the signed installer (5 bytes, 4 expected)",
       kCannotCheckMessage},
  };
  for (const Case &c : cases) {
    for (const bool user_started : {true, false}) {
      fs::remove(*crash_dir() / "log.txt");
      FakeDialogs dialogs;
      const UpdateEnv env{.config = {.host = "a",
                                     .feed_path = "/feed",
                                     .os = "linux",
                                     .public_key = key.public_base64(),
                                     .ca_file = ""},
                          .get = scripted_get(c.responses),
                          .dialogs = dialogs.dialogs()};
      run_update_check(env, "https://a/feed", user_started);
      EXPECT_EQ(update_lines().back(), c.line) << c.name;
      EXPECT_EQ(dialogs.shown(), user_started ? std::vector{c.message} : std::vector<std::string>{}) << c.name;
      EXPECT_TRUE(dialogs.asked().empty()) << c.name;
    }
  }
}

UpdateConfig scripted_config(const SigningKey &key) {
  return {.host = "a", .feed_path = "/feed", .os = "linux", .public_key = key.public_base64(), .ca_file = ""};
}

// The prompt shows the feed's version and notes without their bidi
// controls; the log has the version from the one log call for the line.
TEST_F(UpdateTest, FeedTextReachesThePromptWithoutBidiControls) {
  const SigningKey key;
  const std::vector<uint8_t> installer = bytes_of("#!/bin/sh\n");
  const std::string feed = feed_with_item("https://a/i", installer.size(), key.sign(installer),
                                          "<description>Open \u202Etxt.exe\u202C first</description>", "\u202E1.3.0");
  FakeDialogs dialogs;
  const UpdateEnv env{.config = scripted_config(key),
                      .get = scripted_get({{"https://a/feed", {ResponseHead{200, {}}, {bytes_of(feed)}}},
                                           {"https://a/i", {ResponseHead{200, {}}, {installer}}}}),
                      .dialogs = dialogs.dialogs()};
  run_update_check(env, "https://a/feed", false);
  EXPECT_EQ(dialogs.asked(),
            std::vector<std::string>{"Quaverly 1.3.0 is ready to install. You have 1.2.2.\n\nOpen txt.exe first"});
  ASSERT_FALSE(update_lines().empty());
  EXPECT_THAT(update_lines().front(), ::testing::EndsWith("1.3.0 (8) found"));
}

// Whatever length the feed states, the download stops at the first piece
// past min(length, cap), and every byte taken so far is already in the
// download's private file: no buffer grows with the body.
TEST_F(UpdateTest, AnEndlessDownloadGoesToItsFileAndStopsPastTheCap) {
  constexpr uint64_t kCap = uint64_t{1} << 20;
  constexpr uint64_t kPiece = 65536;
  // Where the fake server gives up, so that a download that is never
  // stopped ends as a failure rather than a hang.
  constexpr uint64_t kGiveUp = uint64_t{64} << 20;
  const SigningKey key;
  const std::vector<uint8_t> piece(kPiece, 'x');
  struct Case {
    const char *name;
    uint64_t length;
    uint64_t taken;  // before the piece that was refused
    std::string line;
  } cases[] = {
      {"the largest stated length", UINT64_MAX, kCap, "[update] the download: more than 1048576 bytes"},
      {"no stated length", 0, kCap, "[update] the download: more than 1048576 bytes"},
      {"a stated length below the cap", 300'000, 4 * kPiece,
       "[update] the download isn't the signed installer (300001 bytes, 300000 expected)"},
  };
  for (const Case &c : cases) {
    fs::remove(*crash_dir() / "log.txt");
    const std::string feed = feed_with_item("https://a/i", c.length, key.sign(piece));
    uint64_t given = 0;
    std::vector<uint64_t> mismatches;  // pieces whose earlier bytes were not all in the file
    const auto file_size = [this]() -> std::optional<uint64_t> {
      std::optional<uint64_t> size;
      for (const std::string &name : update_folder_names()) {
        if (name.starts_with(".Quaverly 1.3.0 Setup.")) size = fs::file_size(update_folder() / name);
      }
      return size;
    };
    FakeDialogs dialogs;
    UpdateEnv env{.config = scripted_config(key),
                  .get = [&](const std::string &url, const std::string &,
                             const BodySink &sink) -> std::expected<ResponseHead, std::string> {
                    const ResponseHead head{200, {}};
                    if (url == "https://a/feed") {
                      sink(head, bytes_of(feed));
                      return head;
                    }
                    for (given = 0; given < kGiveUp; given += kPiece) {
                      if (file_size() != given) mismatches.push_back(given);
                      if (!sink(head, piece)) return std::unexpected("the sink stopped the transfer");
                    }
                    return head;
                  },
                  .dialogs = dialogs.dialogs()};
    env.config.installer_cap = kCap;
    run_update_check(env, "https://a/feed", false);
    EXPECT_EQ(update_lines().back(), c.line) << c.name;
    EXPECT_EQ(given, c.taken) << c.name;
    EXPECT_TRUE(mismatches.empty()) << c.name << ": first at " << mismatches.front();
    EXPECT_TRUE(update_folder_names().empty()) << c.name << ": the download's file is removed";
    EXPECT_TRUE(dialogs.asked().empty()) << c.name;
  }
}

// The feed's version text goes into the "found" line: its line breaks and
// terminal escapes reach neither the log nor standard error as they are.
TEST_F(UpdateTest, FeedTextIsLoggedAndPrintedAsOneLine) {
  const std::string version = "1.3.0" + std::string(250, '\n') + "[update] forged line\x1B]0;owned\x07\x1B[2J";
  const std::string feed = "<rss><channel><item><enclosure url=\"https://a/i\" sparkle:os=\"linux\" "
                           "sparkle:version=\"8\" sparkle:shortVersionString=\"" + version +
                           "\" length=\"4\"/></item></channel></rss>";
  FakeDialogs dialogs;
  const UpdateEnv env{.config = {.host = "a", .feed_path = "/feed", .os = "linux", .public_key = "", .ca_file = ""},
                      .get = scripted_get({{"https://a/feed", {ResponseHead{200, {}}, {bytes_of(feed)}}},
                                           {"https://a/i", {std::unexpected("Connection reset"), {}}}}),
                      .dialogs = dialogs.dialogs()};
  testing::internal::CaptureStderr();
  run_update_check(env, "https://a/feed", false);
  const std::string printed = testing::internal::GetCapturedStderr();

  std::string replaced;
  for (int i = 0; i < 250; ++i) replaced += "\uFFFD";
  const std::string found =
      "[update] 1.3.0" + replaced + "[update] forged line\uFFFD]0;owned\uFFFD\uFFFD[2J (8) found";
  const std::vector<std::string> lines = update_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), found);
  EXPECT_TRUE(std::ranges::none_of(lines, [](const std::string &l) { return l.starts_with("[update] forged"); }));
  EXPECT_TRUE(printed.starts_with(found + "\n")) << printed;
  EXPECT_EQ(printed.find('\x1B'), std::string::npos);
}

// libcurl comes in a library of our own, loaded on the first fetch: one
// that does not load fails the check, saying which and why.
TEST_F(UpdateTest, AnHttpLibraryThatDoesNotLoadFailsTheCheckSayingWhy) {
  struct Case {
    std::string file;
    std::string line;  // its beginning
  } cases[] = {
      {"/nonexistent/libquaverly_http.so",
       "[update] the feed: the HTTP library /nonexistent/libquaverly_http.so cannot be loaded: "},
      {"libm.so.6", "[update] the feed: the HTTP library libm.so.6 has no entry point"},
  };
  for (const Case &c : cases) {
    fs::remove(*crash_dir() / "log.txt");
    FakeDialogs dialogs;
    const UpdateEnv env{.config = built_in_update_config(),
                        .get = http_get_over(open_http_library(c.file)),
                        .dialogs = dialogs.dialogs()};
    run_update_check(env, "https://a/feed", true);
    ASSERT_EQ(update_lines().size(), 1u) << c.file;
    EXPECT_THAT(update_lines().back(), StartsWith(c.line));
    EXPECT_EQ(dialogs.shown(), std::vector{kCannotCheckMessage}) << c.file;
  }
  EXPECT_TRUE(open_http_library(kHttpLibraryFile).has_value());
}

// ---------------------------------------------------------------------------
// Against a real HTTPS server on 127.0.0.1

const char kNotesPage[] = "<html><body><h1>Version 1.3</h1><ul><li>Faster</li></ul></body></html>";

TEST_F(UpdateServerTest, AVerifiedDownloadIsSavedPrivatelyAndOffered) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  server_.put("notes.html", bytes_of(kNotesPage));
  FakeDialogs dialogs;
  run_update_check(env(dialogs), server_.url("/feed.xml"), true);

  const std::vector<std::string> lines = update_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "[update] 1.3.0 (8) found");
  EXPECT_EQ(lines[lines.size() - 2], "[update] 1.3.0 downloaded and signed");
  EXPECT_EQ(lines.back(), "[update] later");
  // About 300 KB in pieces of at most 64 KiB: a line for each quarter or
  // more, four at most.
  std::vector<int> percents;
  for (const std::string &line : lines) {
    if (line.starts_with("[update] downloading ")) percents.push_back(std::stoi(line.substr(21)));
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_LE(percents.size(), 4u);
  // Had the last line come 25 points or more before 100 %, the last piece
  // would have logged one more.
  EXPECT_GT(percents.back(), 75);
  for (size_t i = 0; i < percents.size(); ++i) EXPECT_GE(percents[i], (i == 0 ? 0 : percents[i - 1]) + 25);

  EXPECT_EQ(read_file(saved_installer()), std::string(installer.begin(), installer.end()));
  EXPECT_EQ(fs::status(saved_installer()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(update_folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::directory_iterator(update_folder())->path(), saved_installer()) << "no temporary file is left";
  EXPECT_EQ(dialogs.asked(), std::vector{restart_prompt_text("1.3.0", release_notes_text(kNotesPage))});
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_FALSE(fs::exists(stub_.record())) << "Later starts nothing";
}

TEST_F(UpdateServerTest, AnyInstallerButTheSignedOneIsRefused) {
  const std::vector<uint8_t> installer = stub_.script();
  std::vector<uint8_t> flipped = installer;
  flipped[flipped.size() / 2] ^= 0x01;
  const SigningKey other;
  struct Case {
    const char *name;
    std::vector<uint8_t> served;
    uint64_t length;
    std::string signature;
  } cases[] = {
      {"one flipped byte", flipped, installer.size(), key_.sign(installer)},
      {"a wrong length", installer, installer.size() + 1, key_.sign(installer)},
      {"no signature", installer, installer.size(), ""},
      {"another key's signature", installer, installer.size(), other.sign(installer)},
  };
  for (const Case &c : cases) {
    fs::remove(*crash_dir() / "log.txt");
    publish(c.served, c.length, c.signature);
    FakeDialogs dialogs;
    dialogs.restart = true;
    run_update_check(env(dialogs), server_.url("/feed.xml"), false);
    EXPECT_EQ(update_lines().back(), "[update] the download isn't the signed installer (" +
                                         std::to_string(c.served.size()) + " bytes, " + std::to_string(c.length) +
                                         " expected)")
        << c.name;
    EXPECT_TRUE(nothing_saved()) << c.name;
    EXPECT_TRUE(dialogs.asked().empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(stub_.record()));
}

TEST_F(UpdateServerTest, FeedsThatMustNotBeReadAreRefused) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  const std::string http_feed =
      "http://127.0.0.1:" + server_.url("").substr(std::string("https://127.0.0.1:").size()) + "/feed.xml";
  struct Case {
    const char *name;
    std::string url;
    bool trusted;
    std::string line_start;
  } cases[] = {
      {"untrusted certificate", server_.url("/feed.xml"), false, "[update] the feed: "},
      {"http feed", http_feed, true, "[update] the feed: only https"},
      {"redirect to http", server_.url("/to-http/feed.xml"), true, "[update] the feed: "},
      {"missing feed", server_.url("/missing.xml"), true, "[update] the feed: HTTP 404"},
  };
  for (const Case &c : cases) {
    fs::remove(*crash_dir() / "log.txt");
    FakeDialogs dialogs;
    run_update_check(env(dialogs, c.trusted), c.url, true);
    const std::vector<std::string> lines = update_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], StartsWith(c.line_start)) << c.name;
    EXPECT_GT(lines[0].size(), std::string("[update] the feed: ").size()) << c.name;
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("HTTP 302"))) << c.name;
    EXPECT_EQ(dialogs.shown(), std::vector{kCannotCheckMessage}) << c.name;
  }
  // Neither the refused redirect nor the http URL fetched anything more.
  EXPECT_THAT(server_.requests(), ElementsAre("/to-http/feed.xml", "/missing.xml"));
  EXPECT_TRUE(nothing_saved());
}

TEST_F(UpdateServerTest, AnHttpsRedirectIsFollowedAndMissingNotesLeaveThePromptBare) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  FakeDialogs dialogs;
  run_update_check(env(dialogs), server_.url("/to-https/feed.xml"), true);
  EXPECT_EQ(dialogs.asked(), std::vector<std::string>{"Quaverly 1.3.0 is ready to install. You have 1.2.2."});
  EXPECT_THAT(server_.requests(), ElementsAre("/to-https/feed.xml", "/feed.xml", "/installer", "/notes.html"));
  // The missing notes are not logged.
  EXPECT_EQ(update_lines().back(), "[update] later");
}

TEST_F(UpdateServerTest, RestartNowStartsTheInstallerAloneInANewSession) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  FakeDialogs dialogs;
  dialogs.restart = true;
  // What the program's thread has blocked and ignored must not reach it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  run_update_check(env(dialogs), server_.url("/feed.xml"), false);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  EXPECT_EQ(update_lines().back(), "[update] installing 1.3.0");
  ASSERT_TRUE(eventually(
      [&] { return read_file(stub_.record()).ends_with("\n") && read_file(stub_.record()).contains("SigIgn:"); },
      std::chrono::seconds(120)));
  std::vector<std::string> record;
  std::ifstream in(stub_.record());
  for (std::string line; std::getline(in, line);) record.push_back(line);
  ASSERT_EQ(record.size(), 5u) << read_file(stub_.record());
  EXPECT_EQ(record[0], "/S");
  EXPECT_EQ(record[1], "/relaunch");
  // /proc/PID/stat: pid (name) state ppid pgrp session ...
  std::istringstream stat(record[2].substr(record[2].rfind(')') + 2));
  std::string state, parent, group, session;
  stat >> state >> parent >> group >> session;
  EXPECT_EQ(session, record[2].substr(0, record[2].find(' '))) << "its own session";
  EXPECT_EQ(record[3], "SigBlk:\t0000000000000000");
  // glibc's posix_spawn leaves its own two internal signals (32 and 33)
  // ignored; every ordinary one has its default action.
  ASSERT_THAT(record[4], StartsWith("SigIgn:\t"));
  EXPECT_EQ(std::stoull(record[4].substr(8), nullptr, 16) & 0xFFFF'FFFFu & ~0x8000'0000u, 0u) << record[4];
  EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(UpdateServerTest, AFileChangedAfterItsCheckIsNeverStarted) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  FakeDialogs dialogs;
  dialogs.restart = true;
  // Same length, one byte different, while the prompt waits.
  dialogs.while_prompting = [this] {
    std::fstream file(saved_installer(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-2, std::ios::end);
    file.put('y');
  };
  run_update_check(env(dialogs), server_.url("/feed.xml"), false);
  EXPECT_EQ(update_lines().back(), "[update] the installer: the saved file is not the signed installer");
  // Shown although the check was a scheduled one.
  EXPECT_EQ(dialogs.shown(), std::vector{kCannotCheckMessage});
  // The start is refused before anything is spawned.
  EXPECT_FALSE(fs::exists(stub_.record()));
}

TEST_F(UpdateServerTest, PlantedFilesAndFoldersAreNotWrittenThrough) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  const test_support::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  std::ofstream(victim) << "keep";

  // A final name that links elsewhere is replaced, not written through.
  fs::create_directories(cache_.path() / "Quaverly");
  ASSERT_EQ(::mkdir(update_folder().c_str(), 0700), 0);
  fs::create_symlink(victim, saved_installer());
  FakeDialogs dialogs;
  run_update_check(env(dialogs), server_.url("/feed.xml"), false);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved_installer())));
  EXPECT_EQ(read_file(saved_installer()), std::string(installer.begin(), installer.end()));

  // A folder that is a link to someone else's is refused.
  fs::remove_all(update_folder());
  fs::create_directory_symlink(elsewhere.path(), update_folder());
  fs::remove(*crash_dir() / "log.txt");
  run_update_check(env(dialogs), server_.url("/feed.xml"), true);
  EXPECT_THAT(update_lines().back(), StartsWith("[update] saving the installer: "));
  EXPECT_THAT(dialogs.shown(), ElementsAre(kCannotCheckMessage));
  EXPECT_EQ(fs::directory_iterator(elsewhere.path())->path(), victim) << "nothing saved in the other folder";
}

// The server's body runs on far past any cap here (64 MiB without a
// Content-Length): what the feed states cannot make a download endless.
TEST_F(UpdateServerTest, AnEndlessInstallerStopsPastTheCapAndLeavesNothing) {
  struct Case {
    const char *name;
    uint64_t length;
    std::string line;
  } cases[] = {
      {"the largest stated length", UINT64_MAX, "[update] the download: more than 1048576 bytes"},
      {"a stated length below the cap", 300'000,
       "[update] the download isn't the signed installer (300001 bytes, 300000 expected)"},
  };
  for (const Case &c : cases) {
    fs::remove(*crash_dir() / "log.txt");
    server_.put("feed.xml", bytes_of(feed_with_item(server_.url("/long/67108864"), c.length, key_.sign(bytes_of("x")))));
    FakeDialogs dialogs;
    UpdateEnv e = env(dialogs);
    e.config.installer_cap = uint64_t{1} << 20;
    run_update_check(e, server_.url("/feed.xml"), true);
    EXPECT_EQ(update_lines().back(), c.line) << c.name;
    EXPECT_EQ(dialogs.shown(), std::vector{kCannotCheckMessage}) << c.name;
    EXPECT_TRUE(nothing_saved()) << c.name;
  }
}

// What a sink throws, a failed allocation above all, ends the fetch with its
// text; nothing unwinds through libcurl into the program.
TEST_F(UpdateServerTest, WhatTheSinkThrowsFailsTheFetch) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("the disk is on fire"); }, "the disk is on fire"},
      {[] { throw 7; }, "an exception"},
  };
  for (const auto &[fail, text] : cases) {
    int pieces = 0;
    const auto got = curl_get(server_.url("/long/1048576"), server_.ca_file().string(),
                              [&](const ResponseHead &, std::span<const uint8_t>) {
                                ++pieces;
                                fail();
                                return true;
                              });
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), text);
    EXPECT_EQ(pieces, 1) << text;
  }
}

// Every version saved replaces the installers saved before it and what
// downloads that never ended left; a failed check removes nothing. What is
// not a regular file stays, and no link is followed.
TEST_F(UpdateServerTest, OnlyTheInstallerJustSavedIsKept) {
  const std::vector<uint8_t> installer = stub_.script();
  const test_support::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(cache_.path() / "Quaverly");
  ASSERT_EQ(::mkdir(update_folder().c_str(), 0700), 0);
  std::ofstream(update_folder() / "Quaverly 1.2.9 Setup") << "older";
  std::ofstream(update_folder() / ".Quaverly 1.3.0 Setup.a1B2c3") << "a download that never ended";
  fs::create_symlink(victim, update_folder() / "Quaverly 1.2.8 Setup");
  fs::create_directory(update_folder() / "a folder");
  const std::set<std::string> planted = update_folder_names();
  ASSERT_EQ(planted.size(), 4u);

  FakeDialogs dialogs;
  publish(installer, installer.size(), "");
  run_update_check(env(dialogs), server_.url("/feed.xml"), false);
  EXPECT_THAT(update_lines().back(), StartsWith("[update] the download isn't the signed installer"));
  EXPECT_EQ(update_folder_names(), planted);

  for (const std::string version : {"1.3.0", "1.3.1", "1.3.1"}) {
    publish(installer, installer.size(), key_.sign(installer), version);
    run_update_check(env(dialogs), server_.url("/feed.xml"), false);
    EXPECT_EQ(update_lines().back(), "[update] later") << version;
    EXPECT_EQ(update_folder_names(), (std::set<std::string>{"Quaverly " + version + " Setup", "Quaverly 1.2.8 Setup", "a folder"}))
        << version;
    EXPECT_EQ(read_file(update_folder() / ("Quaverly " + version + " Setup")),
              std::string(installer.begin(), installer.end()));
  }
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(update_folder() / "Quaverly 1.2.8 Setup"));
}

}  // namespace
