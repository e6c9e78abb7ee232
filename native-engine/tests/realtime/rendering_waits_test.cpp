// Nothing on a rendering thread allocates, frees, locks or waits: a project that holds every
// kind of lane instrument (the built-in synth, General MIDI from a real SoundFont, a CLAP and a
// VST 3 plug-in), every built-in effect kind and both plug-in formats as inserts, each automated,
// rendered live through the render callback (with an edit, a stop and a clear on the way) and as
// an offline mix, with this program's hooks counting on the rendering thread.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "plugins/clap_support.hpp"
#include "plugins/main_thread.hpp"
#include "plugins/plugin_home.hpp"
#include "plugins/vst3/discovery.hpp"
#include "project/player/render.hpp"
#include "realtime/waits_counter.hpp"
#include "support/audio_rig.hpp"
#include "support/project_spec.hpp"

namespace {

namespace ne = native_engine;
volatile std::size_t work_sink = 0;  // keeps the counted work from being optimised away
namespace project = ne::project;
using Command = ne::synth::Command;
using test_support::CountedWaits;
using test_support::WaitCounts;

// Each built-in kind with the parameter its automation moves (none for the equaliser, whose
// bands are its settings).
struct Kind {
  const char* type;
  const char* param;
};
constexpr Kind kinds[] = {
    {"gain", "gainDb"},   {"eq", nullptr},        {"compressor", "thresholdDb"}, {"limiter", nullptr},
    {"gate", nullptr},    {"reverb", nullptr},    {"delay", "mix"},              {"chorus", "mix"},
    {"flanger", "mix"},   {"phaser", "mix"},      {"tremolo", "depth"},          {"saturation", "mix"},
    {"stereoWidth", "width"},
};

std::string automation(const std::string& target, const std::string& extra, float lo, float hi) {
  return R"({"target":")" + target + "\"" + extra + R"(,"min":)" + std::to_string(lo) + R"(,"max":)" +
         std::to_string(hi) + R"(,"points":[{"time":0,"value":)" + std::to_string(lo) + R"(},{"time":1,"value":)" +
         std::to_string(hi) + R"(},{"time":2,"value":)" + std::to_string(lo) + R"(,"curve":"step"}]})";
}

std::string param_automation(const std::string& insert, const std::string& param, float lo, float hi) {
  return automation("insertParam", R"(,"insertId":")" + insert + R"(","param":")" + param + "\"", lo, hi);
}

std::string notes() {
  std::string list;
  for (int i = 0; i < 16; ++i) {
    const double on = 0.11 * i;
    list += std::string(i ? "," : "") + R"({"on":)" + std::to_string(on) + R"(,"off":)" + std::to_string(on + 0.3) +
            R"(,"pitch":)" + std::to_string(48 + (i * 7) % 24) + R"(,"velocity":100})";
  }
  return "[" + list + "]";
}

// The whole project: one lane per instrument kind, the built-in kinds spread over them, both
// plug-in formats as automated inserts, a bus with a send automation and a master chain.
std::string document(const std::string& vst3_gain, const std::string& vst3_synth) {
  const std::string instruments[] = {
      R"({"kind":"synth","preset":"pad"})",
      R"({"kind":"gm","program":0,"bank":0})",
      std::string(R"({"kind":"native","pluginId":")") + test_support::sine_id + "\"}",
      R"({"kind":"native","pluginId":")" + vst3_synth + "\"}",
  };
  std::vector<std::string> inserts(4), automations(4);
  std::size_t lane = 0;
  for (const Kind& kind : kinds) {
    const std::string id = std::string("k-") + kind.type;
    inserts[lane] += std::string(inserts[lane].empty() ? "" : ",") + R"({"id":")" + id + R"(","type":")" + kind.type +
                     R"(","enabled":true,"params":{}})";
    if (kind.param) automations[lane] += "," + param_automation(id, kind.param, 0.2f, 0.8f);
    lane = (lane + 1) % 4;
  }
  inserts[0] += R"(,{"id":"clap","type":"native","enabled":true,"pluginId":")" + std::string(test_support::gain_id) +
                "\"}";
  automations[0] += "," + param_automation("clap", "p0", 0.5f, 2.0f);
  inserts[1] += R"(,{"id":"vst3","type":"native","enabled":true,"pluginId":")" + vst3_gain + "\"}";
  automations[1] += "," + param_automation("vst3", "p3", 0.0f, 10.0f);
  inserts[2] += R"(,{"id":"fade","type":"fadeIn","enabled":true,"params":{"startSeconds":0,"endSeconds":0.5}})";

  std::string lanes;
  for (std::size_t i = 0; i < 4; ++i) {
    lanes += std::string(i ? "," : "") + R"({"id":"lane)" + std::to_string(i) +
             R"(","gain":0.5,"pan":0.25,"mute":false,"solo":false,"sends":{"fx":0.3},"instrument":)" + instruments[i] +
             R"(,"notes":)" + notes() + R"(,"clips":[{"key":"dc","start":0,"offset":0,"length":2,"gain":0.1}])" +
             R"(,"inserts":[)" + inserts[i] + R"(],"automation":[)" + automation("volume", "", 0.2f, 1.0f) + "," +
             automation("pan", "", -0.5f, 0.5f) + "," + automation("send", R"(,"busId":"fx")", 0.0f, 0.5f) +
             automations[i] + "]}";
  }
  return R"({"lanes":[)" + lanes + R"(],"buses":[{"id":"fx","returnLevel":0.8,"inserts":[)" +
         R"({"id":"room","type":"reverb","enabled":true,"params":{}}]}],)" +
         R"("masterInserts":[{"id":"top","type":"limiter","enabled":true,"params":{}}]})";
}

// The plug-ins of both formats, found where a user keeps them, and a clip in the library.
class RenderingThread : public testing::Test {
protected:
  void SetUp() override {
    home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
    const auto classes = ne::plugins::vst3::scan_bundle(home_.vst3_folder() / "Fixture.vst3");
    ASSERT_EQ(classes.size(), 2u);
    library.begin("dc");
    library.finish("dc", ne::media::ClipAudio{ne::media::F32(2 * 48000, 0.5f), 48000, 48000, true});
    font = test_support::general_midi_bank();
    ASSERT_TRUE(font);
    spec = test_support::spec_of(document(test_support::kGainId, test_support::kSynthId));
    ASSERT_EQ(spec.lanes.size(), 4u);
  }

  project::ProjectPlayer build(std::uint32_t rate) {
    return project::ProjectPlayer::build(spec, library, font, rate, project::Routing{});
  }

  test_support::InstalledClapFixture clap_;
  test_support::PluginHome home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  ne::media::MediaLibrary library;
  std::shared_ptr<const keldra::SoundFont> font;
  project::ProjectSpec spec;
};

// Every lane instrument and insert loaded, so a missing one cannot pass for a quiet one.
void expect_complete(project::ProjectPlayer& player) {
  for (const auto& lane : player.lanes) EXPECT_TRUE(lane.instrument) << lane.id;
  std::size_t inserts = 0;
  for (const auto& lane : player.lanes) inserts += lane.strip.inserts.size();
  EXPECT_EQ(inserts, std::size(kinds) + 2);
  EXPECT_EQ(player.missing, 0u);
}

// The hooks count what a marked thread does, and nothing an unmarked one does.
TEST(WaitsCounter, CountsAllocationsLocksAndWaitsOfAMarkedThreadOnly) {
  const auto busy = [] {
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock held(lock);
    never.wait_for(held, std::chrono::microseconds(1));
    auto block = std::make_unique<std::vector<int>>(64);
    work_sink = block->size();
  };
  WaitCounts unmarked, marked;
  std::thread([&] {
    CountedWaits waits;
    busy();
    unmarked = waits.counts();
  }).join();
  std::thread([&] {
    const ne::plugins::RenderingScope rendering;
    CountedWaits waits;
    busy();
    marked = waits.counts();
  }).join();
  EXPECT_EQ(unmarked, WaitCounts{});
  EXPECT_GE(marked.allocations, 4u) << "two blocks made and freed";
  EXPECT_GE(marked.locks, 1u);
  EXPECT_GE(marked.waits, 1u);
}

// The live path: the render callback on a thread of its own, fed the player, a replacement for
// it while it plays (a crossfade), a stop with its fade, a play again and a clear.
TEST_F(RenderingThread, TheRenderCallbackNeverAllocatesLocksOrWaits) {
  test_support::AudioRig rig(64);
  auto first = std::make_unique<project::ProjectPlayer>(build(test_support::AudioRig::rate));
  expect_complete(*first);
  auto second = std::make_unique<project::ProjectPlayer>(build(test_support::AudioRig::rate));
  ASSERT_TRUE(rig.updates.try_push(project::ProjectUpdate{project::ProjectUpdate::Player{std::move(first)}}));

  WaitCounts counted;
  float loudest = 0;
  std::thread audio([&] {
    std::vector<float> out(2 * 128);
    const auto buffer = [&] {
      std::fill(out.begin(), out.end(), 0.0f);
      ne::audio::render_buffer(*rig.audio, out, std::chrono::milliseconds(5), 2, test_support::AudioRig::rate);
      for (const float sample : out) loudest = std::max(loudest, std::fabs(sample));
    };
    buffer();  // marks this thread as the audio thread
    CountedWaits waits;
    rig.command(Command::Play{0.0});
    for (int i = 0; i < 200; ++i) buffer();
    ASSERT_TRUE(rig.updates.try_push(project::ProjectUpdate{project::ProjectUpdate::Player{std::move(second)}}));
    for (int i = 0; i < 200; ++i) buffer();
    rig.command(Command::Stop{});
    for (int i = 0; i < 50; ++i) buffer();
    rig.command(Command::Play{1.0});
    for (int i = 0; i < 100; ++i) buffer();
    rig.command(Command::ClearProject{});
    for (int i = 0; i < 50; ++i) buffer();
    counted = waits.counts();
  });
  audio.join();
  EXPECT_EQ(counted, WaitCounts{}) << counted.allocations << " allocations or frees, " << counted.locks << " locks, "
                                   << counted.waits << " waits";
  EXPECT_GT(loudest, 0.01f) << "the project was heard";
  EXPECT_EQ(rig.drain_retired().size(), 2u) << "both players came back for freeing";
}

// The offline path: the mix renders on the calling thread, marked as rendering for the mix.
TEST_F(RenderingThread, AnOfflineMixNeverAllocatesLocksOrWaitsWhileItRenders) {
  WaitCounts counted;
  bool rendered = false;
  std::thread worker([&] {
    ASSERT_FALSE(ne::plugins::on_audio_thread());
    CountedWaits waits;
    const auto image = ne::render::render_mix(spec, library, font, 48000, {0.0, 2.0, 0.5}, [](float) { return true; });
    counted = waits.counts();
    rendered = image && *image && (*image)->size() > 44;
    EXPECT_FALSE(ne::plugins::on_audio_thread()) << "the mark ends with the mix";
  });
  worker.join();
  EXPECT_TRUE(rendered);
  EXPECT_EQ(counted, WaitCounts{}) << counted.allocations << " allocations or frees, " << counted.locks << " locks, "
                                   << counted.waits << " waits";
}

}  // namespace
