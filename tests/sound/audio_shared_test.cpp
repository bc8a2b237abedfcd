#include "sound/audio_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a bound for "returned rather than hung"; nothing is timed against it.
constexpr auto kGenerous = 60s;

// Waits until the driven clock has been read at least `count` times in all.
bool clock_reads_reach(const ManualClock &clock, uint64_t count) {
  const auto give_up = Clock::now() + kGenerous;
  while (clock.reads() < count) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// wake_engine on its own thread, so that the test can play the supervisor.
class WakeCall {
 public:
  explicit WakeCall(const AudioHandle &handle)
      : handle_(handle), thread_([this] {
          wake_engine(handle_);
          done_ = true;
        }) {}

  // A call that never returned is released so that the test still ends.
  ~WakeCall() {
    if (!thread_.joinable()) return;
    handle_.shared->stream_running = true;
    thread_.join();
  }

  bool finished() const { return done_; }

  bool returns() {
    const auto give_up = Clock::now() + kGenerous;
    while (!done_) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    thread_.join();
    return true;
  }

 private:
  AudioHandle handle_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool nothing_queued(AudioReceiver &receiver) {
  return receiver.receive_until(Clock::now()) == std::unexpected(ReceiveFailure::Timeout);
}

TEST(MillisSinceStartDeathTest, FirstCallStartsTheClock) {
  // A fresh process, so that this is the first call in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const double first = millis_since_start();
        std::exit(first >= 0.0 && first < 1000.0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MillisSinceStart, NeverDecreasesOnAnyThread) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&ok] {
      double previous = millis_since_start();
      for (int i = 0; i < 20000; ++i) {
        const double now = millis_since_start();
        if (now < previous || previous < 0.0) ok = false;
        previous = now;
      }
    });
  }
  for (auto &reader : readers) reader.join();
  EXPECT_TRUE(ok);
}

TEST(MillisSinceStart, ManualClockOverridesUntilRemoved) {
  {
    ManualClock clock(1e12);
    const uint64_t reads = clock.reads();
    EXPECT_EQ(millis_since_start(), 1e12);
    clock.advance(250.5);
    EXPECT_EQ(millis_since_start(), 1e12 + 250.5);
    clock.set(7.0);
    EXPECT_EQ(millis_since_start(), 7.0);
    EXPECT_EQ(clock.reads(), reads + 3);
  }
  EXPECT_LT(millis_since_start(), 1e12);  // the monotonic clock again
}

TEST(AudioSetup, StartsWithTheDocumentedValues) {
  AudioSetup setup = create_audio();
  const AudioShared &shared = *setup.handle.shared;
  EXPECT_TRUE(shared.piano_samples.get().empty());
  EXPECT_EQ(shared.sample_rate.get(), 48000.0);
  EXPECT_EQ(shared.bpm.get(), 120.0);
  EXPECT_EQ(shared.instance.load(), nullptr);
  EXPECT_EQ(shared.gain.get(), 0.64f);
  for (const auto *stamp : {&shared.last_activity_ms, &shared.last_hide_ms,
                            &shared.last_failed_start_ms}) {
    EXPECT_EQ(stamp->load(), -1e9);
  }
  EXPECT_EQ(shared.wakes_handled.load(), 0u);
  for (const auto *flag : {&shared.metronome, &shared.stream_running, &shared.midi_present,
                           &shared.ui_visible, &shared.take_playing, &shared.stream_failed}) {
    EXPECT_FALSE(flag->load());
  }
  EXPECT_TRUE(nothing_queued(setup.receiver));

  store_audio_settings(*setup.handle.shared, 90, 0.5);
  EXPECT_EQ(shared.bpm.get(), 90.0);
  EXPECT_EQ(shared.gain.get(), 0.25f);
}

TEST(AudioChannel, ManySendersThenClosedWhenTheLastIsGone) {
  AudioSetup setup = create_audio();
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([sender = setup.handle.sender] {
      for (int i = 0; i < kEach; ++i) sender.send(AudioCommand::Wake);
    });
  }
  { AudioHandle gone = std::move(setup.handle); }

  // Receives while the senders are still sending; closure comes only after
  // everything queued has been delivered.
  int wakes = 0;
  for (;;) {
    const auto got = setup.receiver.receive_until(Clock::now() + kGenerous);
    if (!got) {
      EXPECT_EQ(got.error(), ReceiveFailure::Closed);
      break;
    }
    EXPECT_EQ(*got, AudioCommand::Wake);
    ++wakes;
  }
  for (auto &sender : senders) sender.join();
  EXPECT_EQ(wakes, kSenders * kEach);
  EXPECT_EQ(setup.receiver.receive_until(Clock::now()), std::unexpected(ReceiveFailure::Closed));
}

TEST(AudioChannel, CopiesCountAsSendersAndMovesDoNot) {
  AudioSetup setup = create_audio();
  auto copy = std::make_unique<AudioHandle>(setup.handle);
  { AudioHandle gone = std::move(setup.handle); }
  EXPECT_TRUE(nothing_queued(setup.receiver));  // the copy still sends

  auto moved = std::make_unique<AudioSender>(std::move(copy->sender));
  copy.reset();
  EXPECT_TRUE(nothing_queued(setup.receiver));  // the moved-to sender is the live one

  moved->send(AudioCommand::Wake);
  moved.reset();
  EXPECT_EQ(setup.receiver.receive_until(Clock::now()), AudioCommand::Wake);
  EXPECT_EQ(setup.receiver.receive_until(Clock::now()), std::unexpected(ReceiveFailure::Closed));
}

TEST(AudioChannel, DeadlinePassesWithNothingQueued) {
  AudioSetup setup = create_audio();
  EXPECT_EQ(setup.receiver.receive_until(Clock::now() + 20ms),
            std::unexpected(ReceiveFailure::Timeout));
  setup.handle.sender.send(AudioCommand::Wake);
  EXPECT_EQ(setup.receiver.receive_until(Clock::now() - 1s), AudioCommand::Wake);
}

// In every wake_engine test the driven clock stands still unless the test
// moves it, so the call can only return for the reason under test.

TEST(WakeEngine, ReturnsAtOnceWithAStreamRunning) {
  ManualClock clock(10000.0);
  AudioSetup setup = create_audio();
  setup.handle.shared->stream_running = true;
  WakeCall call(setup.handle);
  EXPECT_TRUE(call.returns());
  EXPECT_TRUE(nothing_queued(setup.receiver));
}

TEST(WakeEngine, BacksOffForTwoSecondsAfterAFailedStart) {
  struct Case {
    double failed_ms_ago;
    bool sends;
  };
  const Case cases[] = {{0.0, false}, {1999.9, false}, {2000.0, true}, {5000.0, true}};
  constexpr double kNow = 10000.0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failed_ms_ago);
    ManualClock clock(kNow);
    AudioSetup setup = create_audio();
    AudioShared &shared = *setup.handle.shared;
    shared.last_failed_start_ms = kNow - c.failed_ms_ago;
    WakeCall call(setup.handle);
    if (c.sends) {
      EXPECT_EQ(setup.receiver.receive_until(Clock::now() + kGenerous), AudioCommand::Wake);
      shared.wakes_handled.fetch_add(1);
    }
    EXPECT_TRUE(call.returns());
    EXPECT_TRUE(nothing_queued(setup.receiver));
  }
}

TEST(WakeEngine, ReturnsOnceTheSupervisorAnswers) {
  // Either answer releases the caller: a started stream, or a handled wake
  // that started nothing (already running, backing off, failed).
  for (const bool starts_stream : {false, true}) {
    SCOPED_TRACE(starts_stream);
    ManualClock clock(10000.0);
    AudioSetup setup = create_audio();
    std::shared_ptr<AudioShared> shared = setup.handle.shared;
    std::atomic<bool> woken{false};
    std::thread supervisor([&] {
      if (setup.receiver.receive_until(Clock::now() + kGenerous) != AudioCommand::Wake) return;
      woken = true;
      if (starts_stream) {
        shared->stream_running = true;
      } else {
        shared->wakes_handled.fetch_add(1);
      }
    });
    WakeCall call(setup.handle);
    EXPECT_TRUE(call.returns());
    supervisor.join();
    EXPECT_TRUE(woken);
  }
}

TEST(WakeEngine, GivesUpAfterFourWholeSecondsOfSilence) {
  constexpr double kStart = 10000.0;
  ManualClock clock(kStart);
  AudioSetup setup = create_audio();
  const uint64_t reads = clock.reads();
  WakeCall call(setup.handle);
  EXPECT_EQ(setup.receiver.receive_until(Clock::now() + kGenerous), AudioCommand::Wake);
  // The back-off test, the start of the wait and one poll: the wait began at kStart.
  ASSERT_TRUE(clock_reads_reach(clock, reads + 3));

  clock.set(kStart + 3999.9);
  // The read after the next one sees the new time, and the one after that
  // shows that its poll carried on.
  ASSERT_TRUE(clock_reads_reach(clock, clock.reads() + 3));
  EXPECT_FALSE(call.finished());

  clock.set(kStart + 4000.0);
  EXPECT_TRUE(call.returns());
  EXPECT_EQ(setup.handle.shared->wakes_handled.load(), 0u);
}

}  // namespace
