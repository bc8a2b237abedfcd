// Where the record button stands: no take, counting in, recording, or a take
// present.
#pragma once

#include <cstdint>

enum class RecordState : uint8_t {
  Idle = 0,  // no take
  CountIn = 1,
  Recording = 2,
  TakePresent = 3,
};
