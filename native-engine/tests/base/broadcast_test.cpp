#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace broadcast = native_engine::broadcast;
using Status = broadcast::Receiver::Status;

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  broadcast::Sender sender(512);
  EXPECT_FALSE(sender.send("lost"));  // nobody listens yet: dropped
  auto first = sender.subscribe();
  EXPECT_TRUE(sender.send("one"));
  auto second = sender.subscribe();
  EXPECT_TRUE(sender.send("two"));
  EXPECT_EQ(*first.try_receive().text, "one");
  EXPECT_EQ(*first.try_receive().text, "two");
  EXPECT_EQ(first.try_receive().status, Status::empty);
  auto taken = second.try_receive();
  EXPECT_EQ(*taken.text, "two");
  EXPECT_EQ(taken.lost, 0u);
}

TEST(Broadcast, AReceiverThatFellBehindSkipsToTheOldestTextHeld) {
  broadcast::Sender sender(512);
  auto slow = sender.subscribe();
  for (int i = 0; i < 600; ++i) sender.send(std::to_string(i));
  auto taken = slow.try_receive();
  EXPECT_EQ(taken.lost, 88u);
  EXPECT_EQ(*taken.text, "88");
  EXPECT_EQ(*slow.try_receive().text, "89");
}

TEST(Broadcast, WakersRunOnSendAndReceiversSeeTheEnd) {
  auto sender = std::make_unique<broadcast::Sender>(4);
  auto receiver = sender->subscribe();
  std::atomic<int> woken{0};
  receiver.set_waker([&] { ++woken; });
  sender->send("a");
  EXPECT_EQ(woken.load(), 1);
  sender.reset();  // the last sender goes
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(*receiver.try_receive().text, "a");  // what was sent is still delivered
  EXPECT_EQ(receiver.try_receive().status, Status::closed);
}

TEST(Broadcast, ADroppedReceiverNoLongerCounts) {
  broadcast::Sender sender(4);
  {
    auto receiver = sender.subscribe();
    EXPECT_EQ(sender.receivers(), 1u);
  }
  EXPECT_EQ(sender.receivers(), 0u);
  EXPECT_FALSE(sender.send("nobody"));
}
