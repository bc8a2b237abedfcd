/*
 * Checks by table that a folder has crash reports once a file name in it starts with ended-,
 * panic- or fault-, with the case and the hyphen both needed.
 */
#include "shell/crash_prompt_timer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(CrashScan, ReportsAreEndedPanicAndFaultFiles) {
  const struct {
    std::vector<const char *> files;
    bool reports;
  } cases[] = {
      {{}, false},
      {{"log.txt", "running-42", "running-7"}, false},
      {{"log.txt", "ended-42"}, true},
      {{"panic-9.txt"}, true},
      {{"fault-9.txt", "ended-3", "panic-1.txt"}, true},
      {{"ended-"}, true},
      {{"ended", "panic", "fault"}, false},
      {{"Ended-1"}, false},
  };
  for (const auto &c : cases) {
    test_support::TempDir dir;
    // Every file gets the same content, so only the names can decide.
    for (const char *name : c.files) std::ofstream(dir.path() / name) << "1.2.2";
    EXPECT_EQ(crash_folder_has_reports(dir.path()), c.reports) << testing::PrintToString(c.files);
  }
  // A missing folder counts as one without reports.
  EXPECT_FALSE(crash_folder_has_reports("/nonexistent/quaverly-crash"));
}

}  // namespace
