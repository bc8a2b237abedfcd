/*
 * Checks what both ends of a channel see as values pass and as copies of the ends come and go.
 * Dropping an end is done by moving it into an inner scope, since the channel counts as closed on
 * one side when the last copy there is gone. The tests that block run one end on a second thread,
 * and a wait of 60 s bounds them.
 */
#include "base/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Channel, ReceiversDrainWhatIsQueuedThenLearnEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>(kUnboundedChannel);
  {
    // A copy is a sender in its own right; the channel stays open until both are gone.
    const Sender<int> second = sender;
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(second.send(2));
  }
  { const Sender<int> last = std::move(sender); }
  const Receiver<int> other = receiver;
  // The senders are already gone, yet both queued values still arrive, shared between the two
  // receivers, before nullopt reports the end.
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(other.receive(), 2);
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(other.try_receive(), std::nullopt);
}

TEST(Channel, SendsFailOnceTheLastReceiverIsGoneAndTheQueueIsFreed) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>(4);
  auto held = std::make_shared<int>(7);
  // The queue holds the sole owning pointer after the move below, so watch expires exactly when
  // the queued value is freed.
  const std::weak_ptr<int> watch = held;
  ASSERT_TRUE(sender.send(std::move(held)));
  {
    const Receiver<std::shared_ptr<int>> copy = receiver;
    { const Receiver<std::shared_ptr<int>> gone = std::move(receiver); }
    EXPECT_FALSE(watch.expired()) << "a receiver is left";
    EXPECT_TRUE(sender.send(std::make_shared<int>(8)));
  }
  EXPECT_TRUE(watch.expired()) << "nobody can receive it any more";
  EXPECT_FALSE(sender.send(std::make_shared<int>(9)));
}

TEST(Channel, TryReceiveNeverWaits) {
  auto [sender, receiver] = make_channel<std::string>(kUnboundedChannel);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  ASSERT_TRUE(sender.send("a"));
  ASSERT_TRUE(sender.send("b"));
  EXPECT_EQ(receiver.try_receive(), "a");
  { const Sender<std::string> gone = std::move(sender); }
  EXPECT_EQ(receiver.try_receive(), "b");
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(Channel, ASendOnAFullChannelWaitsForARoomToFree) {
  auto [sender, receiver] = make_channel<int>(1);
  ASSERT_TRUE(sender.send(1));
  std::atomic<bool> sent{false};
  auto second = std::async(std::launch::async, [&, s = sender] {
    const bool ok = s.send(2);
    sent = true;
    return ok;
  });
  // The second send cannot finish before the receive below takes the 1 out, so this holds however
  // the threads are scheduled.
  EXPECT_FALSE(sent) << "the channel had no room";
  EXPECT_EQ(receiver.receive(), 1);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(receiver.receive(), 2);
}

TEST(Channel, WaitingEndsAreLetGoWhenTheOtherSideGoes) {
  {
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    // The task keeps its own sender, so it can be released just by the receiver going away.
    auto blocked = std::async(std::launch::async, [s = sender] { return s.send(2); });
    { const Receiver<int> gone = std::move(receiver); }
    ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
  }
  {
    auto [sender, receiver] = make_channel<int>(1);
    auto waiting = std::async(std::launch::async, [r = receiver] { return r.receive(); });
    { const Sender<int> gone = std::move(sender); }
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
}

}  // namespace
