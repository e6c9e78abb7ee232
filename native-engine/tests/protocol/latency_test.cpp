/*
 * Checks the summary LatencyWindow gives of recorded note latencies: the last, average and largest
 * of at most 64 kept values, and the count of all recorded.
 */
#include "protocol/latency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using native_engine::latency::LatencyWindow;
using native_engine::latency::NoteLatency;

TEST(LatencyWindow, SummarisesTheLatest64) {
  auto snapshot_of = [](std::vector<float> values) {
    LatencyWindow window;
    for (float v : values) window.record(v);
    return window.snapshot();
  };
  // One value more than the window keeps: 2 to 65 remain and average 2144 / 64 = 33.5, while the
  // count still says 65.
  std::vector<float> one_to_65;
  for (int i = 1; i <= 65; ++i) one_to_65.push_back(static_cast<float>(i));
  struct Case {
    std::vector<float> values;
    NoteLatency expected;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{4, 6}, {6, 5, 6, 2}},
      {one_to_65, {65, 33.5f, 65, 65}},  // the 65th overwrote the first
      {{-3, -1}, {-1, -2, 0, 2}},        // the largest is never below 0
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_of(c.values), c.expected) << c.values.size();
}

TEST(LatencyWindow, ANotANumberNeverWinsTheMaximum) {
  LatencyWindow window;
  window.record(3);
  window.record(std::numeric_limits<float>::quiet_NaN());
  const auto summary = window.snapshot();
  EXPECT_EQ(summary.max_ms, 3);
  // NaN compares unequal even to itself, so EXPECT_EQ cannot check this.
  EXPECT_TRUE(std::isnan(summary.last_ms));
  EXPECT_EQ(summary.count, 2u);
}
