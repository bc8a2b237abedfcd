
#include <gtest/gtest.h>

#include <cstdint>

#include "music/midi_input.h"
#include "shell/app_pacing.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

TEST(NoteMapFill, WhiteKeysOfEveryOctaveAreTheSevenDegrees) {
  fill_midi_note_map();
  const int32_t by_pitch_class[12] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
  for (uint32_t note = 0; note < 128; ++note) {
    EXPECT_EQ(midi_note_map_get(note), by_pitch_class[note % 12]) << "note " << note;
  }
  EXPECT_EQ(midi_note_map_get(60), 0);   // middle C
  EXPECT_EQ(midi_note_map_get(127), 4);  // G9
  EXPECT_EQ(midi_note_map_get(128), -1);
}

TEST_F(AppTest, TheFontsAreSetUpByTheFirstFrameNotByTheStart) {
  resume();
  app_about_to_wait(a());
  EXPECT_FALSE(a().text.has_value()) << "a start shows only the tray icon, which draws no text";
  tray_click();
  EXPECT_GE(window().presents, 1);
  EXPECT_TRUE(a().text.has_value());
}

}  // namespace
