#include "server/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/test_engine.hpp"

using native_engine::runtime::BlockingPool;
using test_support::eventually;

TEST(BlockingPool, GrowsSoThatLongWorkNeverHoldsUpOtherWork) {
  BlockingPool pool;
  // Shared with the work, which may still be leaving its wait when the test ends.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> running{0};
  };
  auto gate = std::make_shared<Gate>();
  // Eight pieces of work that each wait until all eight run at once: only a pool that starts a
  // thread for each busy one lets them all get there.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.spawn([gate] {
      ++gate->running;
      std::unique_lock lock(gate->mutex);
      gate->released.wait(lock, [&] { return gate->release; });
    }));
  }
  EXPECT_TRUE(eventually([&] { return gate->running.load() == 8; }));
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->released.notify_all();
}

TEST(BlockingPool, WorkThatThrowsEndsAloneAndThePoolGoesOn) {
  BlockingPool pool;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&] {
      ++ran;
      throw std::runtime_error("broken");
    });
    ASSERT_TRUE(eventually([&] { return ran.load() == i + 1; }));
  }
}

TEST(BlockingPool, IdleThreadsTakeNewWork) {
  BlockingPool pool;
  std::atomic<int> done{0};
  for (int round = 0; round < 50; ++round) {
    pool.spawn([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done.load() == round + 1; }));
  }
}
