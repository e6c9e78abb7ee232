// The audio input on a private PulseAudio server, steered by a page: a take recorded from a
// source's tone and fetched holds the tone from its first sample to its last, as long as the
// transport ran while it recorded, without a gap a second recorder of the same source did not hear.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/page_until.hpp"
#include "support/pulse_server.hpp"
#include "support/served_engine.hpp"
#include "support/take_audio.hpp"

using test_support::breaks_in;
using test_support::eventually;
using test_support::left_of_wav_24;
using test_support::number_after;
using test_support::Page;
using test_support::PulseRecording;
using test_support::PulseServer;
using test_support::ServedEngine;
using test_support::stats_value;
using namespace std::chrono_literals;

namespace {

// The take's WAV image, fetched as a page fetches it.
std::optional<std::string> fetched_take(Page& page, const std::string& id) {
  if (!page.send(R"({"type":"fetchTake","id":")" + id + R"("})")) return std::nullopt;
  std::optional<std::string> frame;
  while ((frame = page.read()) && !page.last_read_binary()) {
  }
  const std::string json = R"({"id":")" + id + R"("})";
  const std::string header = std::string("TAKE") + char(json.size()) + std::string(3, '\0') + json;
  if (!frame || !frame->starts_with(header)) return std::nullopt;
  return frame->substr(header.size());
}

}  // namespace

TEST(PulseInput, ATakeRecordedFromASourceAndFetchedByAPageHoldsItsWholeToneWithoutAGap) {
  struct Case {
    const char* frames;  // the engine's buffer
    bool free;           // placed at zero, or by when it was heard
  };
  for (const auto& c : {Case{"256", true}, Case{"1024", false}}) {
    SCOPED_TRACE(std::string(c.frames) + (c.free ? " frames, free" : " frames, placed"));
    PulseServer server({.tone_source = true});
    // The sine source is a timer in the server: when a loaded machine wakes it late it can break
    // off, which this second recorder, reading with room to spare, hears as well.
    PulseRecording reference(server, 48000, PulseServer::tone, 200);
    ServedEngine served(test_support::local_dev({.frames = c.frames}));
    ASSERT_TRUE(served.settled());
    auto& shared = served.shared();
    Page page(served.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.read_type("hello"));

    ASSERT_TRUE(page.send(R"({"type":"openInput"})"));
    ASSERT_TRUE(eventually([&] { return (*shared.recorder.input->info.lock())->has_value(); }));
    const auto input = (*shared.recorder.input->info.lock())->value();
    EXPECT_EQ(input.name, PulseServer::tone_description);
    EXPECT_EQ(input.sample_rate, 48000u);
    EXPECT_TRUE(eventually([&] { return stats_value(page, "inputPeak") > 0.05; }));

    ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
    ASSERT_TRUE(eventually([&] { return stats_value(page, "position") > 0.3; }, 60s));
    ASSERT_TRUE(page.send(std::string(R"({"type":"recordStart","lane":"vocals","free":)") +
                          (c.free ? "true" : "false") + "}"));
    ASSERT_TRUE(eventually([&] { return shared.recorder.input->armed->load() != 0; }));
    const auto armed = std::chrono::steady_clock::now();
    const double armed_at = stats_value(page, "position");
    ASSERT_TRUE(eventually([&] { return stats_value(page, "position") > armed_at + 3; }, 60s));
    const double seconds_armed = std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count();
    ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
    const auto take = page.read_type("take");
    ASSERT_TRUE(take);
    EXPECT_EQ(number_after(*take, "sampleRate"), 48000);
    // Every frame the source captured while the take was armed, also those a source with a long
    // latency (this one hands over two seconds at once) gives only after the stop.
    const double frames = number_after(*take, "frames");
    EXPECT_GT(frames, (seconds_armed - 0.5) * 48000) << *take << " after " << seconds_armed << " s armed";
    EXPECT_LT(frames, (seconds_armed + 0.5) * 48000) << *take << " after " << seconds_armed << " s armed";
    if (!c.free) {
      EXPECT_NEAR(number_after(*take, "start"), armed_at, 0.5) << *take;
    }

    const auto wav = fetched_take(page, "take-1");
    ASSERT_TRUE(wav);
    const auto left = left_of_wav_24(*wav);
    ASSERT_EQ(left.size(), static_cast<std::size_t>(frames));
    float peak = 0;
    for (const float sample : left) peak = std::max(peak, std::fabs(sample));
    EXPECT_GT(peak, 0.05f);
    reference.end();
    const auto heard = reference.last_left(1e6);
    ASSERT_GT(heard.size(), left.size());
    // The tone sounded before the take began, so it runs unbroken from its first sample to its
    // last, unless the source itself broke off.
    EXPECT_LE(breaks_in(left, PulseServer::tone_hz, 48000), breaks_in(heard, PulseServer::tone_hz, 48000));

    ASSERT_TRUE(page.send(R"({"type":"closeInput"})"));
    EXPECT_TRUE(eventually([&] { return !(*shared.recorder.input->info.lock())->has_value(); }));
  }
}
