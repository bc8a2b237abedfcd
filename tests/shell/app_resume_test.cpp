/*
 * Checks what the first resume makes through the recording shell, namely a hidden window, a tray
 * icon and a server, and that a second resume makes nothing more.
 */
#include "shell/app_resume.h"

#include <gtest/gtest.h>

#include "shell/app_pacing.h"
#include "shell/app_tray_icon.h"
#include "shell/window_rules.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

TEST_F(AppTest, FirstResumeMakesTheHiddenWindowTheIconAndTheServerOnce) {
  resume();
  EXPECT_FALSE(window().visible);
  ASSERT_EQ(shell.windows_made.size(), 1u);
  EXPECT_EQ(shell.windows_made[0], (LogicalSize{328, 684}));
  ASSERT_EQ(shell.icons_made.size(), 1u);
  EXPECT_EQ(shell.icons_made[0], tray_icon_image(false));
  EXPECT_TRUE(a().tray.has_value());
  EXPECT_EQ(shell.servers, 1);

  // Calls the resume directly on the same App, so each count below must stay at one.
  app_resumed(a());
  EXPECT_EQ(shell.windows_made.size(), 1u);
  EXPECT_EQ(shell.icons_made.size(), 1u);
  EXPECT_EQ(shell.servers, 1);
}

TEST_F(AppTest, ResumeFollowsTheWideFlagTheThemeAndSurvivesAMissingTray) {
  model().saved.wide = true;
  shell.light = true;
  shell.tray_fails = true;
  resume();
  EXPECT_EQ(shell.windows_made[0], (LogicalSize{548, 320}));
  // The icon image is asked for even though making the tray fails, so icons_made has an entry
  // while tray stays empty.
  EXPECT_EQ(shell.icons_made[0], tray_icon_image(true));
  EXPECT_FALSE(a().tray.has_value());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});  // no menu to build
}

}  // namespace
