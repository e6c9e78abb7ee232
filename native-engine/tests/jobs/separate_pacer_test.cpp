#include "jobs/separate_pacer.hpp"

#include <gtest/gtest.h>

#include "separation_rig.hpp"

namespace separate = native_engine::separate;
using namespace std::chrono_literals;

TEST(Pacer, PostsARiseOfAWholePointOrAnyValueAfterThirtySecondsAndKeepsGone) {
  separation_test::RecordingReporter reporter;
  std::chrono::steady_clock::time_point now{};
  separate::Pacer pacer(reporter, 1, [&] { return now; });
  pacer.report(1.5f, "a note");  // neither risen nor waited: a note only
  pacer.report(2.0f);
  pacer.report(2.9f);
  now += 29999ms;
  pacer.report(2.5f);
  now += 1ms;  // 30 whole seconds since the post of 2
  pacer.report(2.5f);
  EXPECT_EQ(reporter.posts, (std::vector<float>{2.0f, 2.5f}));
  EXPECT_EQ(reporter.notes, std::vector<std::string>{"a note"});
  EXPECT_EQ(pacer.last(), 2.5f);

  reporter.answer = [](float) { return native_engine::jobs::Gone(std::unexpected(std::string("HTTP 500"))); };
  pacer.report(10);
  EXPECT_FALSE(pacer.gone()) << "a failed post is dropped";
  reporter.answer = [](float) { return native_engine::jobs::Gone(true); };
  pacer.report(20);
  reporter.answer = [](float) { return native_engine::jobs::Gone(false); };
  pacer.report(30);
  EXPECT_TRUE(pacer.gone());
  EXPECT_EQ(reporter.posts.back(), 30.0f);
}
