// The audio input end to end: a JACK client plays into the engine's capture ports while a page
// opens the input, watches its peak and records a take over the connection.
#include "input/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "support/jack_server.hpp"
#include "support/page_until.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

using test_support::eventually;
using test_support::JackProbe;
using test_support::JackServer;
using test_support::number_after;
using test_support::Page;
using test_support::ServedEngine;
using test_support::stats_value;

namespace {

std::int32_t sample_24_at(const std::string& bytes, std::size_t at) {
  const std::uint32_t raw = static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16;
  return static_cast<std::int32_t>(raw << 8) >> 8;
}

}  // namespace

TEST(InputOverJack, APlayedSignalIsMeteredAndRecordedIntoATakePlacedOnTheTimeline) {
  JackServer server(48000, 256);
  ServedEngine served(test_support::local_dev());
  ASSERT_TRUE(served.settled());
  auto& shared = served.shared();
  ASSERT_TRUE(eventually([&] { return (*shared.audio.info->lock())->sample_rate == 48000; }));

  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  ASSERT_TRUE(page.send(R"({"type":"openInput"})"));
  ASSERT_TRUE(eventually([&] { return (*shared.recorder.input->info.lock())->has_value(); }));
  const auto input = (*shared.recorder.input->info.lock())->value();
  EXPECT_EQ(input.sample_rate, 48000u);
  EXPECT_GE(input.channels, 1u);

  JackProbe player("player");
  player.set_signal([](std::uint64_t) { return 0.25f; });
  ASSERT_GE(player.play_into("orvalune-input:"), 1);
  // The page sees the input's peak in its stats.
  EXPECT_TRUE(eventually([&] { return stats_value(page, "inputPeak") > 0.2; }));

  // A take recorded while the transport runs starts where the transport was when it was armed.
  ASSERT_TRUE(page.send(R"({"type":"play","from":1.5})"));
  ASSERT_TRUE(eventually([&] { return stats_value(page, "position") > 1.6; }));
  const double before = stats_value(page, "position");
  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"vocals","free":false})"));
  ASSERT_TRUE(eventually([&] { return shared.recorder.input->armed->load(); }));
  const double armed_by = stats_value(page, "position");
  ASSERT_TRUE(eventually([&] { return stats_value(page, "position") > armed_by + 0.5; }));
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  const auto take = page.read_type("take");
  ASSERT_TRUE(take);
  EXPECT_TRUE(take->starts_with(R"({"type":"take","id":"take-1","lane":"vocals","start":)")) << *take;
  const double start = number_after(*take, "start");
  // Stats lag the heard clock by up to a publish tick and a buffer.
  EXPECT_GE(start, before - 0.1) << *take;
  EXPECT_LE(start, armed_by + 0.2) << *take;
  EXPECT_EQ(number_after(*take, "sampleRate"), 48000);
  const double frames = number_after(*take, "frames");
  EXPECT_GT(frames, 0.4 * 48000) << *take;

  // Its 24-bit WAV holds what was played.
  ASSERT_TRUE(page.send(R"({"type":"fetchTake","id":"take-1"})"));
  std::optional<std::string> frame;
  while ((frame = page.read()) && !page.last_read_binary()) {
  }
  ASSERT_TRUE(frame);
  const std::string header = std::string("TAKE\x0F\0\0\0", 8) + R"({"id":"take-1"})";
  ASSERT_TRUE(frame->starts_with(header));
  const std::string wav = frame->substr(header.size());
  ASSERT_EQ(wav.size(), 44 + 3 * 2 * static_cast<std::size_t>(frames));
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  std::size_t near_quarter = 0;
  for (std::size_t at = 44; at + 3 <= wav.size(); at += 3)
    if (std::abs(sample_24_at(wav, at) - 2097152) < 16) ++near_quarter;  // 0.25 × 8388607
  EXPECT_GT(near_quarter, static_cast<std::size_t>(frames));  // most of both channels

  ASSERT_TRUE(page.send(R"({"type":"closeInput"})"));
  EXPECT_TRUE(eventually([&] { return !(*shared.recorder.input->info.lock())->has_value(); }));
}
