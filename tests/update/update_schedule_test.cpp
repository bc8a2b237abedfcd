// When update checks run: the scheduler's rhythm, and one check at a time
// whoever asks.
#include "update/update_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "support/log_support.h"
#include "support/test_support.h"
#include "support/update_fixture.h"
#include "update/http.h"
#include "update/update_check.h"

namespace {

using test_support::eventually;
using update_support::FakeDialogs;
using update_support::update_lines;
using update_support::UpdateServerTest;
using update_support::UpdateTest;
using ::testing::ElementsAre;

// Initializing this constant registers the environment before main runs, as GoogleTest needs it in
// place before the tests start. GoogleTest takes ownership of the object, so nothing here deletes
// it.
const auto kLogFolder = ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// Thrown from the fake sleep to get out of the scheduler's loop. A type of its own keeps
// EXPECT_THROW from accepting some other exception.
struct StopScheduler {};

TEST(UpdateScheduler, ChecksAfterFiveSecondsAndThenEverySixHours) {
  std::vector<std::string> steps;
  const auto sleep = [&steps](std::chrono::seconds period) {
    steps.push_back("sleep " + std::to_string(period.count()));
    // The step is recorded before it is counted, so the fourth sleep still appears in the list.
    // That leaves four sleeps with three checks between them; 21600 seconds are six hours.
    if (std::ranges::count_if(steps, [](const std::string &s) { return s.starts_with("sleep"); }) == 4) {
      throw StopScheduler{};
    }
  };
  EXPECT_THROW(update_scheduler(sleep, [&steps] { steps.push_back("check"); }), StopScheduler);
  EXPECT_THAT(steps, ElementsAre("sleep 5", "check", "sleep 21600", "check", "sleep 21600", "check", "sleep 21600"));
}

TEST_F(UpdateTest, ARequestDuringACheckIsDroppedSilently) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  FakeDialogs dialogs;
  // The fake get holds the check open: it reports through inside that it was entered, then waits
  // for release. The lambda refers to locals of the test, so a check has to finish before the test
  // returns.
  const UpdateEnv env{.config = {.host = "a", .feed_path = "/feed", .os = "linux", .public_key = "", .ca_file = ""},
                      .get = [&](const std::string &, const std::string &,
                                 const BodySink &) -> std::expected<ResponseHead, std::string> {
                        ++requests;
                        inside = true;
                        EXPECT_TRUE(eventually([&] { return release.load(); }, std::chrono::seconds(120)));
                        return ResponseHead{404, {}};
                      },
                      .dialogs = dialogs.dialogs()};
  ASSERT_TRUE(start_update_check(env, true));
  // Waiting until the request has begun makes sure the two starts below meet a check in progress,
  // whatever the thread timing.
  ASSERT_TRUE(eventually([&] { return inside.load(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(update_check_running());
  EXPECT_FALSE(start_update_check(env, true));
  EXPECT_FALSE(start_update_check(env, false));
  release = true;
  ASSERT_TRUE(eventually([] { return !update_check_running(); }, std::chrono::seconds(120)));
  EXPECT_EQ(requests, 1);
  // The one check that ran showed its one failure; the dropped ones nothing.
  EXPECT_EQ(dialogs.shown(), std::vector{kCannotCheckMessage});
  EXPECT_EQ(update_lines(), std::vector<std::string>{"[update] the feed: HTTP 404"});

  // Once it has finished the next request runs again.
  ASSERT_TRUE(start_update_check(env, false));
  ASSERT_TRUE(eventually([] { return !update_check_running(); }, std::chrono::seconds(120)));
  EXPECT_EQ(requests, 2);
}
// ---------------------------------------------------------------------------
// Against a real HTTPS server on 127.0.0.1

TEST_F(UpdateServerTest, TwoChecksAtOnceMakeOneRequest) {
  const std::vector<uint8_t> installer = stub_.script();
  publish(installer, installer.size(), key_.sign(installer));
  FakeDialogs dialogs;
  std::atomic<bool> prompting{false};
  std::atomic<bool> answer{false};
  // Holds the first check at its question to the user, after the feed was fetched. The second
  // start is thus tried late in a check, not during the request as in the test above.
  dialogs.while_prompting = [&] {
    prompting = true;
    EXPECT_TRUE(eventually([&] { return answer.load(); }, std::chrono::seconds(120)));
  };
  UpdateEnv e = env(dialogs);
  e.config.host = "127.0.0.1:" + server_.url("").substr(std::string("https://127.0.0.1:").size());
  ASSERT_TRUE(start_update_check(e, true));
  ASSERT_TRUE(eventually([&] { return prompting.load(); }, std::chrono::seconds(120)));
  EXPECT_FALSE(start_update_check(e, true));
  answer = true;
  ASSERT_TRUE(eventually([] { return !update_check_running(); }, std::chrono::seconds(120)));
  // Counts only fetches of the feed, so other requests to the server do not matter here.
  EXPECT_EQ(std::ranges::count(server_.requests(), "/feed.xml"), 1);
  EXPECT_EQ(dialogs.asked().size(), 1u);
  EXPECT_TRUE(dialogs.shown().empty());
}
}  // namespace
