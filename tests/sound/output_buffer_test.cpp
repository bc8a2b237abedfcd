// The output buffer's target length as underruns and calm move it.
#include "sound/output_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;

// One target runs through the whole table, so each row starts from the length and the time the row
// before it left, and the rows can't be reordered. Both ends are clamped: 512 doubled is 1024 but
// stops at 960, and 480 halved is 240 but stops at 256.
TEST(BufferTarget, UnderrunsDoubleItToTheLongestAndCalmHalvesItBackToTheFirst) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  // 256 frames first, 960 (20 ms at 48 kHz) at most.
  BufferTarget target = make_buffer_target(256, 960, start);
  EXPECT_EQ(target.frames, 256u);
  EXPECT_FALSE(target.calm(start + 1h)) << "nothing below the first";

  const struct {
    const char *what;
    std::chrono::milliseconds at;  // after the start
    bool underrun;                 // else a calm check
    bool changes;
    uint32_t frames;
  } steps[] = {
      {"an underrun doubles", 0ms, true, true, 512},
      {"the next one reaches the longest", 10ms, true, true, 960},
      {"and no further", 20ms, true, false, 960},
      {"calm only 20 s after the last underrun", 20019ms, false, false, 960},
      {"then it halves", 20020ms, false, true, 480},
      {"not again at once", 20021ms, false, false, 480},
      {"an underrun meanwhile restarts the wait", 30000ms, true, true, 960},
      {"so 20 s after the halving is too soon", 40020ms, false, false, 960},
      {"20 s after that underrun it halves", 50000ms, false, true, 480},
      {"then down to the first, not below", 70000ms, false, true, 256},
      {"where it stays", 90000ms, false, false, 256},
  };
  for (const auto &step : steps) {
    // Calm counts from the last underrun or halving, exactly 20 s being enough. The underrun at 20
    // ms changes no length yet still restarts the wait, which is why 20019 ms is too soon and
    // 20020 ms is not.
    const Clock::time_point now = start + step.at;
    EXPECT_EQ(step.underrun ? target.underrun(now) : target.calm(now), step.changes) << step.what;
    EXPECT_EQ(target.frames, step.frames) << step.what;
  }
}

}  // namespace
