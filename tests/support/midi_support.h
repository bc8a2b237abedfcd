// Helpers for tests of MIDI input.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "music/midi_input.h"

namespace midi_support {

// Collects what the app's callback is given, from any thread.
class Recorder {
 public:
  std::shared_ptr<const MidiCallback> callback() {
    return std::make_shared<const MidiCallback>([this](const MidiEvent &event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  std::vector<MidiEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  bool holds(const MidiEvent &event) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(events_, event) != events_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<MidiEvent> events_;
};

}  // namespace midi_support
