/*
 * Checks the ring that hands items from one producer to one consumer, first on a single thread for
 * its exact capacity and ownership rules, then across two threads for order and loss.
 */
#include "base/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <random>
#include <thread>

using native_engine::make_ring;

TEST(SpscRing, TakesExactlyItsCapacityAndRefusesTheNext) {
  for (std::size_t capacity : {1u, 3u, 64u, 1000u}) {
    auto [producer, consumer] = make_ring<int>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(producer.try_push(static_cast<int>(i)));
    EXPECT_FALSE(producer.try_push(-1)) << capacity;
    EXPECT_EQ(consumer.try_pop(), 0);
    // One pop frees one slot, so this push fits again and must come out last.
    EXPECT_TRUE(producer.try_push(-1));
    for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(consumer.try_pop(), static_cast<int>(i));
    EXPECT_EQ(consumer.try_pop(), -1);
    EXPECT_FALSE(consumer.try_pop());
  }
}

TEST(SpscRing, MovesOwnedItemsAndLeavesARefusedOneWithTheCaller) {
  auto [producer, consumer] = make_ring<std::unique_ptr<int>>(1);
  ASSERT_TRUE(producer.try_push(std::make_unique<int>(7)));
  auto refused = std::make_unique<int>(8);
  // std::move is only a cast: the ring may take the pointer only when it has room.
  EXPECT_FALSE(producer.try_push(std::move(refused)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 8);
  auto popped = consumer.try_pop();
  ASSERT_TRUE(popped && *popped);
  EXPECT_EQ(**popped, 7);
}

TEST(SpscRing, TwoThreadsSeeEveryItemOnceInOrder) {
  constexpr std::uint64_t count = 200000;
  auto [producer, consumer] = make_ring<std::uint64_t>(37);
  std::barrier start(2);
  std::thread writer([&, producer = producer]() mutable {
    std::mt19937 random(1);
    start.arrive_and_wait();
    // next advances only on an accepted push, so a value refused by a full ring is tried again.
    // Bursts of up to 49 attempts can overrun the 37 slots.
    for (std::uint64_t next = 0; next < count;) {
      const auto burst = random() % 50;
      for (std::uint64_t i = 0; i < burst && next < count; ++i)
        if (producer.try_push(next)) ++next;
    }
  });
  start.arrive_and_wait();
  std::uint64_t expected = 0;
  while (expected < count) {
    if (auto item = consumer.try_pop()) {
      ASSERT_EQ(*item, expected);
      ++expected;
    }
    ASSERT_LE(consumer.size(), 37u);
  }
  writer.join();
}
