/*
 * Checks by table that the message is "quit" when some argument equals --quit exactly, and "open"
 * otherwise, also for an empty list.
 */
#include "shell/app_single_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SingleInstanceMessage, QuitOnlyForAnExactQuitArgumentAnywhere) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "open"},
      {{"--quit"}, "quit"},
      {{"--verbose", "x", "--quit"}, "quit"},
      {{"--quit", "--quit"}, "quit"},
      {{"--quit=1"}, "open"},
      {{"--QUIT"}, "open"},
      {{"quit"}, "open"},
      {{"-q"}, "open"},
  };
  for (const auto &c : cases) {
    // The printed arguments tell which row failed.
    EXPECT_EQ(single_instance_message(c.args), c.message) << testing::PrintToString(c.args);
  }
}

}  // namespace
