/*
 * Exercises a channel in which one sender hands each text to several receivers that read at their
 * own pace. A receiver starts at the moment it subscribes, and the sender holds a limited number
 * of texts, so a slow reader loses the oldest ones and is told how many. The tests also pin down
 * lifetime: a text is freed once no receiver still has it to take, and receivers can drain what
 * remains after the sender goes.
 */
#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
  // "one" was sent before this receiver subscribed, so it does not count as lost.
  EXPECT_EQ(taken.lost, 0u);
}

TEST(Broadcast, AReceiverThatFellBehindSkipsToTheOldestTextHeld) {
  broadcast::Sender sender(512);
  auto slow = sender.subscribe();
  for (int i = 0; i < 600; ++i) sender.send(std::to_string(i));
  auto taken = slow.try_receive();
  // 600 texts into room for 512 push out the first 88, numbers 0 to 87, so reading resumes at
  // "88".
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
  // The waker also runs when the sender goes, without a new text, so a sleeping receiver can learn
  // of the end.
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

TEST(Broadcast, ATextIsLetGoOnceEveryReceiverTookItOrLeft) {
  broadcast::Sender sender(512);
  auto first = sender.subscribe();
  auto second = std::make_unique<broadcast::Receiver>(sender.subscribe());
  auto third = sender.subscribe();
  sender.send(std::string(1'000'000, 'h'));
  auto taken = first.try_receive();
  // A weak pointer watches the text without keeping it alive, so it expires exactly when the last
  // owner lets go.
  std::weak_ptr<const std::string> held = taken.text;
  taken.text.reset();
  EXPECT_FALSE(held.expired());  // the second and third have yet to take it
  second.reset();
  EXPECT_FALSE(held.expired());
  third.try_receive().text.reset();
  EXPECT_TRUE(held.expired());

  // What is left when the last receiver that had yet to take it goes is let go with it.
  broadcast::Sender later(512);
  auto last = std::make_unique<broadcast::Receiver>(later.subscribe());
  auto reader = later.subscribe();
  later.send("kept by nobody");
  auto kept = reader.try_receive();
  std::weak_ptr<const std::string> unread = kept.text;
  kept.text.reset();
  last.reset();
  EXPECT_TRUE(unread.expired());
}

TEST(Broadcast, TheBacklogCountsWhatAReceiverHasNotTaken) {
  broadcast::Sender sender(2);
  auto receiver = sender.subscribe();
  auto other = sender.subscribe();
  sender.send("ab");
  sender.send("cde");
  EXPECT_EQ(receiver.backlog().texts, 2u);
  EXPECT_EQ(receiver.backlog().bytes, 5u);
  receiver.try_receive();
  EXPECT_EQ(receiver.backlog().texts, 1u);
  EXPECT_EQ(receiver.backlog().bytes, 3u);
  sender.send("f");  // pushes "ab" out: the other receiver lost it
  EXPECT_EQ(other.backlog().texts, 2u);
  // "cde" and "f" remain, 3 + 1 bytes; the displaced "ab" no longer counts.
  EXPECT_EQ(other.backlog().bytes, 4u);
}
