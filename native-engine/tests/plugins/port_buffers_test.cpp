/*
 * Checks how a stereo block gets into and out of a plug-in's audio ports. The tests play the
 * plug-in's part: they write straight into the runs that channel_list gives, call feed_rt,
 * silence_rt or take_main_rt, and compare the runs or the two sides with a table of layouts. The
 * size limits are tested on bare layouts through check_layouts, without any buffers.
 */
#include "plugins/port_buffers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/alloc_guard.hpp"

using native_engine::plugins::check_layouts;
using native_engine::plugins::max_block_frames;
using native_engine::plugins::PortBuffers;
using native_engine::plugins::PortLayout;

namespace {

// The first frames of one channel.
std::vector<float> samples(PortBuffers& buffers, std::size_t port, std::size_t channel, std::size_t frames) {
  const float* run = buffers.channel_list(port)[channel];
  return {run, run + frames};
}

}  // namespace

TEST(PortBuffers, TheMainInputCarriesTheLaneAndEveryOtherChannelIsSilent) {
  struct Case {
    const char* what;
    PortLayout layout;
    std::vector<std::vector<float>> main;  // the main port's channels after feeding
  };
  // Their mean is (1.0 + 0.0) / 2 = 0.5, then (0.5 - 0.5) / 2 = 0.0, as the mono case wants.
  const std::vector<float> left{1.0f, 0.5f}, right{0.0f, -0.5f};
  const Case cases[] = {
      {"stereo", {{2, 1}, 0}, {left, right}},
      {"mono takes the mean", {{1}, 0}, {{0.5f, 0.0f}}},
      {"surround gets the front pair", {{6}, 0}, {left, right, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"the main port after a side-chain", {{1, 2}, 1}, {left, right}},
      {"a main port of no channels", {{0, 2}, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PortBuffers buffers(c.layout);
    for (std::size_t port = 0; port < buffers.ports(); ++port)
      for (std::uint32_t channel = 0; channel < buffers.channels(port); ++channel)
        std::fill_n(buffers.channel_list(port)[channel], 4, 9.0f);  // what the plug-in left there
    {
      test_support::AllocGuard no_allocation;
      buffers.feed_rt(left, right);
    }
    for (std::size_t port = 0; port < buffers.ports(); ++port) {
      ASSERT_NE(buffers.channel_list(port), nullptr);
      for (std::uint32_t channel = 0; channel < buffers.channels(port); ++channel) {
        // main is dereferenced here, so each case has to name a main port. For another port the
        // comparison fails first, and c.main is not indexed.
        const auto wanted = port == *c.layout.main ? c.main[channel] : std::vector<float>{0, 0};
        EXPECT_EQ(samples(buffers, port, channel, 2), wanted) << port << ":" << channel;
        EXPECT_EQ(buffers.channel_list(port)[channel][2], 9.0f) << "only the block's frames are written";
      }
    }
    // The count is ten frames past the longest block. Frames 2 and 3, which the feed left at 9.0,
    // must be zero now as well.
    buffers.silence_rt(max_block_frames + 10);
    for (std::size_t port = 0; port < buffers.ports(); ++port)
      for (std::uint32_t channel = 0; channel < buffers.channels(port); ++channel)
        EXPECT_EQ(samples(buffers, port, channel, 4), std::vector<float>(4, 0.0f));
  }
}

TEST(PortBuffers, TheMainOutputComesBackToBothSides) {
  struct Case {
    const char* what;
    PortLayout layout;
    bool taken;
    std::vector<float> left, right;
  };
  const Case cases[] = {
      {"stereo", {{2}, 0}, true, {1, 2}, {11, 12}},
      {"mono to both sides", {{1}, 0}, true, {1, 2}, {1, 2}},
      {"only the main one of several", {{2, 2, 1}, 1}, true, {101, 102}, {111, 112}},
      {"no main port", {{2}, std::nullopt}, false, {-1, -1}, {-1, -1}},
      {"no ports at all", {{}, std::nullopt}, false, {-1, -1}, {-1, -1}},
      {"a main port of no channels", {{0}, 0}, false, {-1, -1}, {-1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PortBuffers buffers(c.layout);
    // Each sample tells where it came from: port 1, channel 1, frame 0 gives 100 + 10 + 0 + 1 =
    // 111.
    for (std::size_t port = 0; port < buffers.ports(); ++port)
      for (std::uint32_t channel = 0; channel < buffers.channels(port); ++channel)
        for (std::size_t i = 0; i < 2; ++i)
          buffers.channel_list(port)[channel][i] = static_cast<float>(100 * port + 10 * channel + i + 1);
    // No port holds -1, so a refused take must leave both sides as they were.
    std::vector<float> left(2, -1), right(2, -1);
    {
      test_support::AllocGuard no_allocation;
      EXPECT_EQ(buffers.take_main_rt(left, right), c.taken);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
  }
}

TEST(PortBuffers, EveryChannelHasItsOwnRunOfTheLongestBlock) {
  PortBuffers buffers({{2, 3}, 0});
  std::vector<const float*> runs;
  for (std::size_t port = 0; port < 2; ++port)
    for (std::uint32_t channel = 0; channel < buffers.channels(port); ++channel)
      runs.push_back(buffers.channel_list(port)[channel]);
  ASSERT_EQ(runs.size(), 5u);
  // The distance holds across ports too: the last run of port 0 is followed by the first of port
  // 1.
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i] - runs[i - 1], static_cast<std::ptrdiff_t>(max_block_frames));
}

TEST(PortBuffers, LayoutsBeyondTheLimitsAreRefusedWithThePluginsName) {
  // Each direction is counted alone: 4 input and 128 * 2 = 256 output channels pass, though they
  // make 260 together.
  EXPECT_TRUE(check_layouts({{2, 2}, 0}, {std::vector<std::uint32_t>(128, 2), 0}, "x"));
  EXPECT_TRUE(check_layouts({std::vector<std::uint32_t>(256, 0), std::nullopt}, {{256}, 0}, "x"));
  // One past the limit of 256 each time: channels in one port, channels over two (200 + 57), and
  // ports without channels. The last sum exceeds 32 bits.
  for (const auto& [in, out] : {std::pair<PortLayout, PortLayout>{{{257}, 0}, {{2}, 0}},
                               std::pair<PortLayout, PortLayout>{{{2}, 0}, {{200, 57}, 0}},
                               std::pair<PortLayout, PortLayout>{{std::vector<std::uint32_t>(257, 0), 0}, {}},
                               std::pair<PortLayout, PortLayout>{{{0xFFFFFFFFu, 0xFFFFFFFFu}, 0}, {}}}) {
    const auto refused = check_layouts(in, out, "vst3:ABC");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "vst3:ABC declares more audio ports or channels than this host gives");
  }
}
