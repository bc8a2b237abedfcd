
/*
 * Checks that the fonts are not set up by the start but by the first frame, which a tray click
 * brings about.
 */
#include <gtest/gtest.h>

#include "shell/app_pacing.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

TEST_F(AppTest, TheFontsAreSetUpByTheFirstFrameNotByTheStart) {
  resume();
  app_about_to_wait(a());
  EXPECT_FALSE(a().text.has_value()) << "a start shows only the tray icon, which draws no text";
  tray_click();
  EXPECT_GE(window().presents, 1);
  EXPECT_TRUE(a().text.has_value());
}

}  // namespace
