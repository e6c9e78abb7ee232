#include "plugins/vst3/plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/texts.hpp"
#include "plugins/vst3_home.hpp"
#include "support/alloc_guard.hpp"

namespace vst3 = native_engine::plugins::vst3;
using native_engine::plugins::ParamInfo;
using test_support::kGainId;
using test_support::kSynthId;
using test_support::Vst3Home;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;

namespace {

class Vst3Loaded : public test_support::Vst3Home {
protected:
  // The editor tests here hand made-up window ids: no X server may be asked about them.
  test_support::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  void SetUp() override { ASSERT_EQ(vst3::scan_bundle(install("OrvaluneFixture", "Fixture.vst3")).size(), 2u); }

  static std::unique_ptr<vst3::Vst3Plugin> load(const std::string& id) {
    auto plugin = vst3::Vst3Plugin::load(id, 48000);
    if (!plugin) ADD_FAILURE() << plugin.error();
    return plugin ? std::move(*plugin) : nullptr;
  }

  // Calls since the last look, and starts a fresh record.
  std::vector<std::string> take_calls() {
    auto lines = calls();
    std::filesystem::remove(log_);
    return lines;
  }

  // Runs on a thread marked as the audio thread, as the render callback's is.
  template <class F>
  static void on_audio_thread(F f) {
    std::thread([&] {
      native_engine::plugins::mark_audio_thread();
      f();
    }).join();
  }
};

}  // namespace

TEST_F(Vst3Loaded, TheInstrumentSoundsASinePerHeldNote) {
  auto synth = load(kSynthId);
  ASSERT_TRUE(synth);
  EXPECT_EQ(synth->info().name, "Fixture Synth");
  EXPECT_EQ(synth->info().kind, "instrument");
  EXPECT_EQ(synth->info().vendor, "");

  std::vector<float> left(128, 0.5f), right(128, 0.5f);
  synth->process(left, right);
  EXPECT_EQ(left, std::vector<float>(128, 0.0f));  // an instrument gets no input

  synth->note(69, 127);
  synth->process(left, right);
  for (int i = 0; i < 128; ++i) {
    const float expected = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
    ASSERT_NEAR(left[i], expected, 1e-5) << i;
    ASSERT_EQ(right[i], left[i]);
  }

  synth->all_notes_off();
  synth->process(left, right);
  EXPECT_EQ(left, std::vector<float>(128, 0.0f));
}

TEST_F(Vst3Loaded, TheEffectScalesItsInputUpToTheBlockLimit) {
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->info().kind, "effect");

  // Spans of different lengths are processed to the shorter; frames past 4096 keep their input.
  std::vector<float> left(5000, 0.5f), right(4000, 0.25f);
  gain->control()->set_param(0, 1.5f);
  gain->process(left, right);
  EXPECT_EQ(left[0], 0.75f);
  EXPECT_EQ(left[3999], 0.75f);
  EXPECT_EQ(left[4000], 0.5f);
  EXPECT_EQ(right[3999], 0.375f);

  std::vector<float> big(5000, 1.0f), other(5000, 1.0f);
  gain->process(big, other);
  EXPECT_EQ(big[4095], 1.5f);
  EXPECT_EQ(big[4096], 1.0f);
}

TEST_F(Vst3Loaded, StartAndTeardownFollowTheirOrder) {
  take_calls();
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  EXPECT_THAT(take_calls(),
              ElementsAre("Fixture Gain: created", "Fixture Gain: initialize", "Fixture Gain Controller: created",
                          "Fixture Gain Controller: initialize", "Fixture Gain: connect", "Fixture Gain Controller: connect",
                          "Fixture Gain Controller: setComponentHandler", "Fixture Gain Controller: setComponentState",
                          "Fixture Gain: setBusArrangements 1:3 1:3", "Fixture Gain: activateBus 0 1 0 1",
                          "Fixture Gain: activateBus 0 0 0 1", "Fixture Gain: setupProcessing 0 0 4096 48000",
                          "Fixture Gain: setActive 1"));

  std::vector<float> left(64), right(64);
  gain->process(left, right);
  gain->process(left, right);
  EXPECT_THAT(take_calls(), ElementsAre("Fixture Gain: setProcessing 1"));

  auto control = gain->control();
  gain.reset();
  EXPECT_THAT(take_calls(), ElementsAre("Fixture Gain: setProcessing 0"));  // a held control keeps it
  control.reset();
  EXPECT_THAT(take_calls(),
              ElementsAre("Fixture Gain: setActive 0", "Fixture Gain: disconnect", "Fixture Gain Controller: disconnect",
                          "Fixture Gain Controller: terminate", "Fixture Gain: terminate",
                          "Fixture Gain Controller: freed", "Fixture Gain: freed"));

  // A component that is its own controller is neither connected nor terminated twice.
  auto synth = load(kSynthId);
  take_calls();
  synth.reset();
  EXPECT_THAT(take_calls(), ElementsAre("Fixture Synth: setActive 0", "Fixture Synth: terminate", "Fixture Synth: freed"));
}

// Framework-made plug-ins assert on every block that both output lists exist, and write their
// meters and events there; the lists are the host's, emptied before each block, never allocated.
TEST_F(Vst3Loaded, EveryBlockGetsEmptiedOutputListsWithoutAllocating) {
  auto gain = load(kGainId);
  auto synth = load(kSynthId);
  ASSERT_TRUE(gain && synth);
  take_calls();
  std::vector<float> left(64, 0.5f), right(64, 0.5f);
  {
    test_support::AllocGuard no_allocation;
    // More blocks than an output list holds events: a list never emptied would refuse one.
    for (int block = 0; block < 600; ++block) {
      gain->process(left, right);
      synth->process(left, right);
    }
  }
  const auto heard = take_calls();
  EXPECT_THAT(heard, Not(Contains(HasSubstr("no output lists"))));
  EXPECT_THAT(heard, Not(Contains(HasSubstr("not emptied"))));
  EXPECT_THAT(heard, Not(Contains(HasSubstr("refused"))));
}

TEST_F(Vst3Loaded, ParametersListTheVisibleOnesInPlainValues) {
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  const auto params = gain->control()->params();
  ASSERT_EQ(params.size(), 3u);  // "Hidden" and the read-only "Meter" are left out
  auto same = [](const ParamInfo& a, const ParamInfo& b) {
    return a.id == b.id && a.name == b.name && a.min == b.min && a.max == b.max && a.default_value == b.default_value &&
           a.value == b.value && a.unit == b.unit;
  };
  EXPECT_TRUE(same(params[0], {0, "Gain", 0, 2, 1, 1, "x"}));
  EXPECT_TRUE(same(params[1], {3, "Reversed", 10, 0, 10, 10, "Hz"}));
  EXPECT_TRUE(same(params[2], {4, "Steps", 0, 4, 0, 0, ""}));

  // Off the audio thread the controller maps and hears of the change; beyond the range is the end.
  gain->control()->set_param(3, 2.5f);
  gain->control()->set_param(0, 9.0f);
  const auto changed = gain->control()->params();
  EXPECT_EQ(changed[1].value, 2.5f);
  EXPECT_EQ(changed[0].value, 2.0f);
}

TEST_F(Vst3Loaded, TheAudioThreadMapsThroughRangesAndCurvesWithoutThePlugin) {
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  auto control = gain->control();
  std::vector<float> left(16, 1.0f), right(16, 1.0f);

  // Never listed, never prepared: ignored.
  on_audio_thread([&] { control->set_param(0, 0.5f); });
  gain->process(left, right);
  EXPECT_EQ(left[0], 1.0f);

  control->params();  // records the plain ranges
  std::fill(left.begin(), left.end(), 1.0f);
  on_audio_thread([&] { control->set_param(0, 0.5f); });
  gain->process(left, right);
  EXPECT_EQ(left[0], 0.5f);

  // A value that is not finite is dropped: the parameter keeps the last one.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::fill(left.begin(), left.end(), 1.0f);
    on_audio_thread([&] { control->set_param(0, bad); });
    gain->process(left, right);
    EXPECT_EQ(left[0], 0.5f) << bad;
  }
}

TEST_F(Vst3Loaded, OneBlockCarriesAtMost128ParameterChanges) {
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  for (int i = 0; i < 200; ++i) gain->control()->set_param(0, static_cast<float>(i % 3));
  std::vector<float> left(8), right(8);
  take_calls();
  gain->process(left, right);
  const auto first = take_calls();
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const std::string& l) { return l.find(": change 0 ") != l.npos; }),
            128);
  gain->process(left, right);
  EXPECT_THAT(take_calls(), testing::IsEmpty());  // the other 72 were lost, not kept for later
}

TEST(Vst3Curves, InterpolateBetweenSortedPoints) {
  using Curve = vst3::Instance::Curve;
  const Curve steps{{0, 0.0}, {1, 0.126}, {2, 0.376}, {3, 0.626}, {4, 0.876}};
  struct Case {
    float plain;
    double normalized;
  } cases[] = {{-1, 0.0}, {0, 0.0}, {1, 0.126}, {1.5f, 0.251}, {4, 0.876}, {9, 0.876},
               // A value that is not a number takes the first point's, as one below them all.
               {std::numeric_limits<float>::quiet_NaN(), 0.0}, {-std::numeric_limits<float>::infinity(), 0.0},
               {std::numeric_limits<float>::infinity(), 0.876}};
  for (const auto& c : cases) EXPECT_NEAR(vst3::Instance::curve_value(steps, c.plain), c.normalized, 1e-9) << c.plain;
  EXPECT_EQ(vst3::Instance::curve_value({}, 3), 0.0);
}

TEST_F(Vst3Loaded, PreparedCurvesServeReversedAndSteppedRanges) {
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  auto control = gain->control();
  control->prepare_automation(3);  // plain = 10 − 10 × normalized
  control->prepare_automation(4);  // five steps
  take_calls();
  on_audio_thread([&] {
    control->set_param(3, 2.5f);
    control->set_param(4, 2.0f);
  });
  // The processor hears the mapped values; the controller is not told.
  std::vector<float> left(8, 1.0f), right(8, 1.0f);
  gain->process(left, right);
  EXPECT_THAT(take_calls(), ElementsAre("Fixture Gain: setProcessing 1", "Fixture Gain: change 3 0.7500",
                                        "Fixture Gain: change 4 0.3757"));
}

TEST_F(Vst3Loaded, StateRoundTripsThroughAFreshInstance) {
  auto gain = load(kGainId);
  ASSERT_TRUE(gain);
  gain->control()->set_param(4, 3.0f);
  std::vector<float> left(8, 1.0f), right(8, 1.0f);
  gain->control()->set_param(0, 0.5f);
  gain->process(left, right);  // the component hears the new gain
  const auto blob = gain->control()->state();
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 4u + 8 + 40);
  EXPECT_EQ((std::vector<std::uint8_t>(blob->begin(), blob->begin() + 4)), (std::vector<std::uint8_t>{8, 0, 0, 0}));

  auto fresh = load(kGainId);
  ASSERT_TRUE(fresh);
  take_calls();
  ASSERT_TRUE(fresh->control()->set_state(*blob));
  EXPECT_THAT(take_calls(), ElementsAre("Fixture Gain: setState", "Fixture Gain Controller: setComponentState",
                                        "Fixture Gain Controller: controller setState"));
  const auto params = fresh->control()->params();
  EXPECT_EQ(params[0].value, 0.5f);
  EXPECT_EQ(params[2].value, 3.0f);
  std::fill(left.begin(), left.end(), 1.0f);
  fresh->process(left, right);
  EXPECT_EQ(left[0], 0.5f);
  take_calls();

  // Exactly 4 + N bytes leave the controller's own state alone.
  ASSERT_TRUE(fresh->control()->set_state(std::vector<std::uint8_t>(blob->begin(), blob->begin() + 12)));
  EXPECT_THAT(take_calls(), ElementsAre("Fixture Gain: setState", "Fixture Gain Controller: setComponentState"));

  struct Case {
    std::vector<std::uint8_t> blob;
    std::string text;
  } cases[] = {
      {{8, 0, 0}, "The plugin's state is damaged"},
      {{9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, "The plugin's state is damaged"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "The plugin's state is damaged"},
      {{2, 0, 0, 0, 1, 2}, "The plugin did not take its state"},
  };
  for (const auto& c : cases) {
    auto answer = fresh->control()->set_state(c.blob);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
  }
}

TEST_F(Vst3Loaded, TheEditorEmbedsInTheGivenWindowWithItsSize) {
  auto gain = load(kGainId);
  auto synth = load(kSynthId);
  ASSERT_TRUE(gain && synth);
  take_calls();
  auto size = gain->control()->embed_view(reinterpret_cast<void*>(0x2a00007));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 640u);
  EXPECT_EQ(size->height, 480u);
  const auto tiny = synth->control()->embed_view(reinterpret_cast<void*>(0x2a00008));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, 200u);  // a 0 by 0 editor is given the least size
  EXPECT_EQ(tiny->height, 100u);
  EXPECT_THAT(take_calls(), IsSupersetOf({"Fixture Gain Controller: attached 44040199", "Fixture Synth: attached 44040200"}));

  // A second editor closes the first; release closes the last; a teardown closes one left open.
  gain->control()->embed_view(reinterpret_cast<void*>(0x2a00009));
  gain->control()->release_view();
  gain->control()->release_view();
  // Each view is given its frame before it is attached and gives it back after it is removed.
  EXPECT_THAT(take_calls(),
              ElementsAre("Fixture Gain Controller: removed", "Fixture Gain Controller: setFrame none",
                          "Fixture Gain Controller: view freed", "Fixture Gain Controller: createView",
                          "Fixture Gain Controller: setFrame", "Fixture Gain Controller: attached 44040201",
                          "Fixture Gain Controller: removed", "Fixture Gain Controller: setFrame none",
                          "Fixture Gain Controller: view freed"));
  synth.reset();
  EXPECT_THAT(take_calls(), testing::Contains("Fixture Synth: removed"));
}

TEST_F(Vst3Home, EachStartFailureGivesItsText) {
  ASSERT_EQ(vst3::scan_bundle(install("Failing", "Failing.vst3")).size(), 6u);
  auto id_of = [](int kind) {
    vst3::abi::Tuid cid{0xFA, 0x11};
    cid[15] = static_cast<std::uint8_t>(kind);
    return vst3::plugin_id(cid);
  };
  struct Case {
    int kind;
    std::string text;
  } cases[] = {
      {4, id_of(4) + " could not be created"},
      {5, "No component"},
      {6, id_of(6) + " would not start"},
      {7, "The plugin makes no sound"},
      {8, id_of(8) + " would not run at 48000 Hz"},
      {9, id_of(9) + " would not switch on"},
  };
  for (const auto& c : cases) {
    auto plugin = vst3::Vst3Plugin::load(id_of(c.kind), 48000);
    ASSERT_FALSE(plugin) << c.kind;
    EXPECT_EQ(plugin.error(), c.text);
  }
  // Nothing made is left behind, and nothing is told to stop that never started.
  for (const auto& line : calls()) {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("terminate")));
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("setActive 0")));
  }
  const auto record = calls();
  auto ending = [&](std::string_view end) {
    return std::count_if(record.begin(), record.end(), [&](const std::string& line) { return line.ends_with(end); });
  };
  EXPECT_GT(ending("created"), 0);
  EXPECT_EQ(ending("created"), ending("freed"));
}

TEST_F(Vst3Home, AnIdThatNoBundleOffersIsNotInstalled) {
  const std::string id = "vst3:0000000000000000000000000000AAAA";
  auto plugin = vst3::Vst3Plugin::load(id, 48000);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error(), "The plugin " + id + " is not installed on this computer");

  // Installed since the last scan: the load's own rescan finds it.
  install("OrvaluneFixture", "Late.vst3");
  EXPECT_TRUE(vst3::Vst3Plugin::load(kGainId, 44100));
}
