#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using native_engine::Guarded;

TEST(Guarded, ScopeThatThrowsLeavesTheLockBroken) {
  Guarded<int> value(1);
  try {
    auto access = value.lock();
    ASSERT_TRUE(access);
    **access = 2;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_broken());
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.try_lock());
}

TEST(Guarded, NormalScopesAndMovedAccessKeepItWhole) {
  Guarded<std::string> value("a");
  {
    auto access = value.lock();
    auto moved = std::move(*access);
    moved->append("b");
  }
  // An exception thrown and caught inside the scope does not break it either.
  {
    auto access = value.lock();
    try {
      throw 1;
    } catch (int) {
    }
  }
  // A lock taken while another exception is already unwinding is not blamed for it.
  struct TakesLockInDestructor {
    Guarded<std::string>* value;
    ~TakesLockInDestructor() { auto access = value->lock(); }
  };
  try {
    TakesLockInDestructor taker{&value};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(value.is_broken());
  EXPECT_EQ(**value.lock(), "ab");
}

TEST(Guarded, TryLockFailsWhileAnotherThreadHoldsIt) {
  Guarded<int> value(0);
  auto held = value.lock();
  bool got = true;
  std::thread([&] { got = value.try_lock().has_value(); }).join();
  EXPECT_FALSE(got);
  held.reset();
  EXPECT_TRUE(value.try_lock());
}
