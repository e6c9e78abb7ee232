/*
 * Checks the control side of a loaded CLAP plug-in: its parameter list, its saved state and its
 * native handle. Changes set through the control wait in a ring until process() hands them to the
 * plug-in, so a test that looks for a changed value runs a block first. What the plug-in saw is
 * read from the fixture's record, which the instances of one library share, and a knob in it must
 * be set before the call it affects.
 */
#include "plugins/clap/instance.hpp"

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "clap_support.hpp"

namespace clap = native_engine::plugins::clap;
using native_engine::plugins::ParamInfo;
using test_support::gain_id;
using test_support::InstalledClapFixture;
using test_support::sine_id;

namespace {

// Gives the raw bytes of the values in the machine's own byte order, which is the gain fixture's
// state format: one value makes 8 bytes.
std::vector<std::uint8_t> doubles(std::initializer_list<double> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(double));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

void expect_param(const ParamInfo& p, std::uint32_t id, const char* name, float min, float max, float def, float value) {
  SCOPED_TRACE(name);
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.name, name);
  EXPECT_EQ(p.min, min);
  EXPECT_EQ(p.max, max);
  EXPECT_EQ(p.default_value, def);
  EXPECT_EQ(p.value, value);
  EXPECT_EQ(p.unit, "");
}

}  // namespace

TEST(ClapInstanceParams, HiddenAndReadOnlyParametersAreLeftOutAndUnwrittenValuesGiveTheDefault) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(sine_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  control->set_param(0, 0.75f);
  control->set_param(7, 9.0f);  // the plug-in never reports this one's value
  std::vector<float> left(8), right(8);
  plugin->process(left, right);

  const auto params = control->params();
  ASSERT_EQ(params.size(), 3u);
  // Entries are found by position, not by id: the third has id 7. It was sent 9 but shows 3, its
  // default, because the plug-in writes no value for it.
  expect_param(params[0], 0, "Level", 0, 1, 0.5f, 0.75f);
  expect_param(params[1], 1, "Pitch", -24, 24, 0, 0);
  expect_param(params[2], 7, "Quiet", 0, 10, 3, 3);

  fixture.record().no_params = 1;
  EXPECT_TRUE(control->params().empty());
}

TEST(ClapInstanceParams, TheRingTakes1024ChangesAndDropsTheRest) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  for (int i = 0; i < 1100; ++i) control->set_param(0, static_cast<float>(i));
  std::vector<float> left(8), right(8);
  plugin->process(left, right);
  // The record keeps the last block, so the zero below shows that the first block drained the ring
  // and left no surplus for later.
  plugin->process(left, right);
  // 512 delivered, 512 more taken and discarded, 76 never entered the ring.
  EXPECT_EQ(fixture.record().event_count, 0u);
  // The 1100 - 1024 = 76 changes refused by the full ring are not in this count; it holds the 1024
  // - 512 = 512 taken out and discarded.
  EXPECT_EQ(plugin->dropped_param_changes(), 512u);
}

TEST(ClapInstanceState, TheStateIsSavedAndRestoredThroughTheStreams) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  control->set_param(0, 2.5f);
  std::vector<float> left(8), right(8);
  plugin->process(left, right);
  const auto saved = control->state();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, doubles({2.5}));

  // This instance was never sent the change, so the 2.5 it reports comes from the loaded bytes.
  auto other = fixture.load(gain_id);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->control()->set_state(*saved));
  EXPECT_EQ(fixture.record().loaded_bytes, sizeof(double));
  EXPECT_EQ(other->control()->params().at(0).value, 2.5f);
}

TEST(ClapInstanceState, EachAnswerOfThePluginGivesItsResult) {
  struct Case {
    const char* name;
    std::function<void(fixture_record&)> knob;
    bool has_state;
    std::size_t state_size;
    const char* restore_error;  // null: restored
  };
  // Saving and restoring answer separately: a plug-in whose save fails still restores, and one
  // without a load function still gives its 8 bytes.
  const Case cases[] = {
      {"a state", {}, true, sizeof(double), nullptr},
      {"an empty state is still a state", [](auto& r) { r.state_save_empty = 1; }, true, 0, nullptr},
      {"save fails", [](auto& r) { r.state_save_fails = 1; }, false, 0, nullptr},
      {"no state at all", [](auto& r) { r.no_state = 1; }, false, 0, "This plugin keeps no state"},
      {"no load", [](auto& r) { r.no_state_load = 1; }, true, sizeof(double), "The plugin did not take its state"},
      {"load fails", [](auto& r) { r.state_load_fails = 1; }, true, sizeof(double), "The plugin did not take its state"},
  };
  InstalledClapFixture fixture;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One instance serves the cases, so the knobs of the case before must be cleared first.
    fixture.library().reset();
    if (c.knob) c.knob(fixture.record());
    const auto saved = control->state();
    ASSERT_EQ(saved.has_value(), c.has_state);
    if (saved) {
      EXPECT_EQ(saved->size(), c.state_size);
    }
    const auto restored = control->set_state(doubles({1.5}));
    if (c.restore_error) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), c.restore_error);
    } else {
      // The streamed error is evaluated only when the check fails, so a successful result is not
      // asked for its error.
      EXPECT_TRUE(restored) << restored.error();
    }
  }
}

TEST(ClapInstanceState, AnEmptyStateIsHandedToTheLoader) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->control()->set_state({}));
  // Zero loaded bytes would also be seen if the loader had not run; a first read answering 0, not
  // -2, shows that it ran and met the end of the stream.
  EXPECT_EQ(fixture.record().first_read, 0);
  EXPECT_EQ(fixture.record().loaded_bytes, 0u);
}

TEST(ClapInstance, TheNativeHandleIsNone) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->control()->native_handle(), std::nullopt);
}
