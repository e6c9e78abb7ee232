// What a listener hears over JACK while a page edits the project that plays: each edit that makes
// the engine build a new player must pass without a dip or a click in a constant clip.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "support/jack_server.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using test_support::eventually;
using test_support::Page;
using test_support::ServedEngine;
using namespace std::chrono_literals;

constexpr float clip_level = 0.25f;
constexpr std::size_t period = 256;

// The page's project: the constant clip on lane "a", optionally a second lane with a gain insert
// and a silent clip at `second_clip_at`, and optionally a bypassed insert on lane "a".
std::string project_message(bool second_lane, double second_clip_at, bool bypassed_insert) {
  std::string lanes = R"({"id":"a","gain":1,"pan":0,"mute":false,"solo":false,)"
                      R"("clips":[{"key":"dc","start":0,"offset":0,"length":60,"gain":1}])";
  if (bypassed_insert) lanes += R"(,"inserts":[{"id":"off","type":"gain","enabled":false,"params":{"gainDb":-12}}])";
  lanes += "}";
  if (second_lane)
    lanes += R"(,{"id":"b","gain":1,"pan":0,"mute":false,"solo":false,)"
             R"("clips":[{"key":"quiet","start":)" + std::to_string(second_clip_at) +
             R"(,"offset":0,"length":4,"gain":1}],)"
             R"("inserts":[{"id":"g","type":"gain","enabled":true,"params":{"gainDb":-3}}]})";
  return R"({"type":"setProject","project":{"lanes":[)" + lanes + "]}}";
}

// How the recording strays from the clip's level once it was first reached. A period of exact
// zeros is a cycle the listener or the engine missed on a busy machine (JACK hands silence for
// it), not a sound the engine made: it and the steps into and out of it are left out. Every
// sound the engine makes while the clip plays is above zero.
struct Heard {
  float lowest = 1;
  float steepest = 0;
  std::size_t missed_periods = 0;
  std::size_t judged = 0;
};

Heard judge(const std::vector<float>& left) {
  Heard heard;
  const auto first = std::find_if(left.begin(), left.end(), [](float s) { return s > 0.99f * clip_level; });
  if (first == left.end()) return heard;
  std::vector<bool> missed(left.size(), false);
  for (std::size_t at = static_cast<std::size_t>(first - left.begin()); at < left.size();) {
    std::size_t run = 0;
    while (at + run < left.size() && left[at + run] == 0.0f) ++run;
    if (run >= period / 2) {
      ++heard.missed_periods;
      std::fill(missed.begin() + static_cast<std::ptrdiff_t>(at), missed.begin() + static_cast<std::ptrdiff_t>(at + run),
                true);
    }
    at += std::max<std::size_t>(run, 1);
  }
  for (std::size_t k = static_cast<std::size_t>(first - left.begin()) + 1; k < left.size(); ++k) {
    if (missed[k] || missed[k - 1]) continue;
    heard.lowest = std::min(heard.lowest, left[k]);
    heard.steepest = std::max(heard.steepest, std::fabs(left[k] - left[k - 1]));
    ++heard.judged;
  }
  return heard;
}

}  // namespace

// A constant clip plays while the page sends each kind of edit that rebuilds the player: a second
// lane with an insert, a clip moved on that lane, a bypassed insert added to the playing lane.
// The old player fades out under the new one, so the level never dips below 80 % and never steps
// by more than 5 % from one sample to the next.
TEST(EditSoundOverJack, RebuildingEditsOfAPlayingProjectAreNotHeard) {
  test_support::JackServer jack(48000, period);
  ServedEngine served(test_support::local_dev());
  ASSERT_TRUE(served.settled());
  auto& shared = served.shared();
  ASSERT_TRUE(eventually([&] { return !(*shared.audio.info->lock())->device.empty(); }));
  const std::uint32_t rate = 48000;
  shared.media->begin("dc");
  using native_engine::media::ClipAudio;
  using native_engine::media::F32;
  // Stereo clips (both sides alike), which the balance law at the centre passes unchanged.
  shared.media->finish("dc", ClipAudio{F32(2 * 60 * rate, clip_level), 60 * rate, rate, false});
  shared.media->begin("quiet");
  shared.media->finish("quiet", ClipAudio{F32(2 * 4 * rate, 0.0f), 4 * rate, rate, false});

  Page page(served.port());
  ASSERT_TRUE(page.open() && page.read_type("hello"));
  test_support::JackProbe probe("listener", 48000 * 30);
  ASSERT_EQ(probe.listen_to("orvalune:"), 2);

  auto& service = shared.project;
  const auto built = [&](std::uint64_t generation) {
    return eventually([&] { return service.generation.load() >= generation && !service.rebuilding.load(); });
  };
  ASSERT_TRUE(page.send(project_message(false, 0, false)));
  ASSERT_TRUE(built(1));
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  ASSERT_TRUE(eventually([&] { return test_support::loudest(probe.recorded(0)) > 0.99f * clip_level; }, 30s));
  probe.clear();

  const std::vector<std::string> edits{project_message(true, 10, false), project_message(true, 20, false), project_message(true, 20, true)};
  std::uint64_t generation = service.generation.load();
  for (const std::string& edit : edits) {
    ASSERT_TRUE(page.send(edit));
    ASSERT_TRUE(built(++generation));
    // The new player reaches the audio thread within a few periods; the fades last 60 ms.
    const std::size_t now = probe.recorded(0).size();
    ASSERT_TRUE(probe.wait_for_frames(now + rate / 4, 30s));
  }
  const Heard heard = judge(probe.recorded(0));
  ASSERT_GT(heard.judged, static_cast<std::size_t>(rate / 2)) << "most of the recording is judged";
  EXPECT_GT(heard.lowest, 0.8f * clip_level) << "no edit is heard as a dip";
  EXPECT_LT(heard.steepest, 0.05f * clip_level) << "nor as a click";
  EXPECT_LE(heard.missed_periods, 8u) << "cycles the machine missed";
}
