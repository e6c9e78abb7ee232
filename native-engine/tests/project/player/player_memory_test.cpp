#include "project/player/player_memory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "media/media.hpp"
#include "project/player/project_player.hpp"
#include "project/player/render.hpp"
#include "support/audio_rig.hpp"
#include "wire/project_records.hpp"
#include "support/heap_peak.hpp"
#include "support/project_spec.hpp"

using test_support::spec_of;

// The sanitizers' allocators count the bytes in use (their header is not installed with g++).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define ORVALUNE_COUNTS_ALLOCATIONS 1
#endif

namespace project = native_engine::project;
namespace media = native_engine::media;
namespace wire = native_engine::wire;

namespace {

// `count` records made by `each(i)`, joined by commas.
std::string repeated(std::size_t count, const std::function<std::string(std::size_t)>& each) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + each(i);
  return out;
}

std::string lane(std::size_t i, const std::string& more = "") {
  return R"({"id":"l)" + std::to_string(i) + R"(","gain":1,"pan":0,"mute":false,"solo":false)" + more + "}";
}

std::string inserts(std::size_t count, const std::string& type, const std::string& params = "{}") {
  return R"(,"inserts":[)" + repeated(count, [&](std::size_t i) {
           return R"({"id":"i)" + std::to_string(i) + R"(","type":")" + type + R"(","enabled":true,"params":)" + params + "}";
         }) + "]";
}

}  // namespace

// The estimate is worked out from the document; what a build really takes is counted by the
// sanitizer's allocator. The estimate must cover the build (it refuses before building) without
// asking for much more, kind by kind.
TEST(PlayerMemory, TheEstimateCoversWhatABuildHoldsAndNotMuchMore) {
#ifndef ORVALUNE_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "needs the sanitizer's allocation count";
#else
  const auto font = test_support::general_midi_bank();
  ASSERT_TRUE(font);
  struct Case {
    const char* what;
    std::string document;
  };
  const Case cases[] = {
      {"long reverbs", R"({"lanes":[)" + lane(0, inserts(8, "reverb", R"({"decaySeconds":12,"preDelayMs":200})")) + "]}"},
      {"delays", R"({"lanes":[)" + repeated(20, [](std::size_t i) { return lane(i, inserts(10, "delay")); }) + "]}"},
      {"chorus, flanger and dynamics",
       R"({"lanes":[)" + lane(0, inserts(20, "chorus")) + "," + lane(1, inserts(20, "flanger")) + "," +
           lane(2, inserts(20, "compressor")) + "]}"},
      {"empty lanes", R"({"lanes":[)" + repeated(3000, [](std::size_t i) { return lane(i); }) + "]}"},
      {"General MIDI lanes", R"({"lanes":[)" + repeated(6, [](std::size_t i) {
         return lane(i, R"(,"instrument":{"kind":"gm","program":0,"bank":0})");
       }) + "]}"},
      {"notes, sends and automation",
       R"({"buses":[)" + repeated(20, [](std::size_t i) { return R"({"id":"b)" + std::to_string(i) + R"(","returnLevel":1})"; }) +
           R"(],"lanes":[)" + lane(0, R"(,"notes":[)" + repeated(20000, [](std::size_t i) {
             return R"({"pitch":60,"velocity":90,"on":)" + std::to_string(i) + R"(,"off":)" + std::to_string(i) + ".5}";
           }) + R"(],"automation":[{"target":"volume","min":0,"max":1,"points":[)" +
                                  repeated(20000, [](std::size_t i) {
                                    return R"({"time":)" + std::to_string(i) + R"(,"value":0.5})";
                                  }) + "]}]") + "]}"},
  };
  media::MediaLibrary library;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto document = spec_of(c.document);
    ASSERT_FALSE(document.lanes.empty());
    const auto before = __sanitizer_get_current_allocated_bytes();
    std::size_t held = 0;
    {
      auto player = project::ProjectPlayer::build(document, library, font, 48000, {});
      held = __sanitizer_get_current_allocated_bytes() - before;
    }
    const auto estimate = project::player_bytes(document, 48000);
    EXPECT_GE(estimate, held);
    EXPECT_LE(estimate, 2 * held) << "held " << held;
  }
#endif
}

TEST(PlayerMemory, ADocumentPastTheBudgetIsRefusedWithItsText) {
  const auto document = spec_of(R"({"lanes":[)" + lane(0, inserts(600, "reverb", R"({"decaySeconds":12})")) + "]}");
  const auto needs = project::player_bytes(document, 48000);
  EXPECT_GT(needs, std::size_t{600} * 12 * 48000 * 4);  // at least the impulses' samples
  EXPECT_TRUE(project::fits_player_budget(document, 48000, needs));
  const auto refused = project::fits_player_budget(document, 48000, needs - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The project needs more memory than the engine gives a project (" +
                                 std::to_string((needs - 1) / 1'048'576) + " MiB)");
  // The rate counts: the same lines at twice the rate take about twice as much.
  EXPECT_GT(project::player_bytes(document, 96000), needs + needs / 2);
  // Past any machine: the sum saturates instead of wrapping.
  project::ProjectSpec huge;
  huge.lanes.resize(1000, document.lanes[0]);
  EXPECT_FALSE(project::fits_player_budget(huge, 192000, std::size_t{1} << 40));
}

// The offline mix asks the same before it builds its player.
TEST(PlayerMemory, AMixPastTheBudgetIsRefusedBeforeAnythingIsRendered) {
  const auto document = spec_of(R"({"lanes":[)" + lane(0, inserts(4, "reverb", R"({"decaySeconds":12})")) + "]}");
  media::MediaLibrary library;
  bool rendered = false;
  auto mix = native_engine::render::render_mix(document, library, nullptr, 48000, {0, 1, 0},
                                               [&](float) { return rendered = true; }, 1'048'576);
  ASSERT_FALSE(mix);
  EXPECT_EQ(mix.error(), "The project needs more memory than the engine gives a project (1 MiB)");
  EXPECT_FALSE(rendered);
  EXPECT_TRUE(native_engine::render::render_mix(document, library, nullptr, 48000, {0, 0.1, 0}, [](float) { return true; },
                                                project::player_bytes(document, 48000)));
}

// The estimate is an upper bound of the build's peak, not only of what the player keeps: whatever
// a build takes for a moment (a reverb's impulse and its transforms, a list grown while it is
// made) counts, since the machine must have it then. Kind by kind, counted by the sanitizer's
// allocator across every thread.
TEST(PlayerMemory, TheEstimateCoversTheBuildsPeakForEveryKind) {
  if (!test_support::HeapPeak::counts()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  const auto font = test_support::general_midi_bank();
  ASSERT_TRUE(font);
  const auto one_note = R"(,"notes":[{"pitch":60,"velocity":90,"on":0,"off":0.5}])";
  std::vector<std::pair<std::string, std::string>> cases{
      {"empty lanes", R"({"lanes":[)" + repeated(2000, [](std::size_t i) { return lane(i); }) + "]}"},
      {"lanes of one note", R"({"lanes":[)" + repeated(2000, [&](std::size_t i) { return lane(i, one_note); }) + "]}"},
      {"short reverbs", R"({"lanes":[)" + lane(0, inserts(4, "reverb", R"({"decaySeconds":0.1})")) + "]}"},
      {"long reverbs", R"({"lanes":[)" + lane(0, inserts(3, "reverb", R"({"decaySeconds":12,"preDelayMs":200})")) + "]}"},
      {"General MIDI lanes", R"({"lanes":[)" + repeated(4, [](std::size_t i) {
         return lane(i, R"(,"instrument":{"kind":"gm","program":0,"bank":0})");
       }) + "]}"},
      {"built-in synth lanes", R"({"lanes":[)" + repeated(50, [](std::size_t i) {
         return lane(i, R"(,"instrument":{"kind":"synth","preset":"Keys"})");
       }) + "]}"},
      {"buses and sends", R"({"buses":[)" + repeated(50, [](std::size_t i) {
         return R"({"id":"b)" + std::to_string(i) + R"(","returnLevel":1})";
       }) + R"(],"lanes":[)" + repeated(200, [](std::size_t i) { return lane(i); }) + "]}"},
  };
  for (const char* kind : {"gain", "eq", "compressor", "limiter", "gate", "delay", "chorus", "flanger", "phaser", "tremolo",
                           "saturation", "stereoWidth"})
    cases.emplace_back(kind, R"({"lanes":[)" + repeated(20, [&](std::size_t i) { return lane(i, inserts(8, kind)); }) + "]}");
  media::MediaLibrary library;
  for (const auto& [what, json] : cases) {
    SCOPED_TRACE(what);
    const auto document = spec_of(json);
    ASSERT_FALSE(document.lanes.empty());
    test_support::HeapPeak peak;
    { auto player = project::ProjectPlayer::build(document, library, font, 48000, {}); }
    const auto estimate = project::player_bytes(document, 48000);
    EXPECT_GE(estimate, peak.bytes()) << what << ": peak " << peak.bytes();
  }
}
