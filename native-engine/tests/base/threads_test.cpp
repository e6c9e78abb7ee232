/*
 * Checks that an exception escaping a thread's body is caught at its entry and reported as one
 * line, where an uncaught one would terminate the whole process.
 */
#include "base/threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace threads = native_engine::threads;

TEST(Threads, AnEscapingExceptionEndsOnlyTheBodyWithOneLine) {
  testing::internal::CaptureStderr();
  const bool finished = threads::guarded_entry("jobs", "the job j1", [] { throw std::runtime_error("disk full"); });
  EXPECT_FALSE(finished);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[jobs] the job j1 ended: disk full\n");
  EXPECT_TRUE(threads::guarded_entry("jobs", "a job", [] {}));
}

TEST(Threads, SpawnedThreadRunsItsBodyUnderTheGuard) {
  std::promise<void> ran;
  auto started = threads::spawn("test-thread", "app", [&] {
    ran.set_value();
    throw std::logic_error("after the work");
  });
  ASSERT_TRUE(started);
  // The promise is set before the throw, so this wait ends although the body fails.
  ran.get_future().wait();
}
