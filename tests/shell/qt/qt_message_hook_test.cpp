/*
 * Raises a fatal Qt message in a death-test child that has the hook installed, then checks from
 * the parent how the child died, what it printed and which report it left in the crash folder.
 */
#include "shell/qt/qt_message_hook.h"
#include "support/report_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtGlobal>

#include <signal.h>

#include <string>
#include <vector>

namespace {

using report_support::only_report;
using report_support::PanicDeathTest;
using report_support::reports;
using report_support::split;

TEST_F(PanicDeathTest, AFatalToolkitMessageWritesAPanicFileAndOtherMessagesPassThrough) {
  EXPECT_EXIT(
      {
        start_up();
        install_qt_message_hook();
        qWarning("still a warning");
        qFatal("fatal text %d", 7);
      },
      testing::KilledBySignal(SIGABRT),
      testing::AllOf(testing::HasSubstr("still a warning"), testing::HasSubstr("fatal text 7")));
  const std::vector<std::string> lines = split(only_report(crash(), "panic"));
  // A shorter report stops the test here, before the indexing below runs past the vector's end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::StartsWith("Quaverly 1.2.2 panicked: panicked at "));
  EXPECT_THAT(lines[0], testing::EndsWith(":"));
  EXPECT_EQ(lines[1], "fatal text 7");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(reports(crash(), "fault").empty());
}

}  // namespace
