// The VST 3 editor embedded in a real X11 window ("X11EmbedWindowID"), on a private Xvfb display.
#include "plugins/vst3/instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/plugin.hpp"
#include "plugins/vst3_home.hpp"
#include "private_display.hpp"

namespace vst3 = native_engine::plugins::vst3;
using test_support::kGainId;
using test_support::kSynthId;

namespace {

class Vst3Editor : public test_support::Vst3Home {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ready()) << "Xvfb did not start";
    ASSERT_EQ(vst3::scan_bundle(install("OrvaluneFixture", "Fixture.vst3")).size(), 2u);
  }
  test_support::PrivateDisplay display_;
};

}  // namespace

TEST_F(Vst3Editor, TheEditorIsAChildWindowOfTheGivenOneWithItsSize) {
  struct Case {
    std::string id;
    std::uint32_t width, height;
  };
  // The gain's editor says 640 by 480; the synth's says 0 by 0 and is given the least size.
  for (const Case& c : {Case{kGainId, 640, 480}, Case{kSynthId, 200, 100}}) {
    SCOPED_TRACE(c.id);
    auto plugin = vst3::Vst3Plugin::load(c.id, 48000);
    ASSERT_TRUE(plugin) << plugin.error();
    auto control = (*plugin)->control();
    const auto size = control->embed_view(display_.parent());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
    EXPECT_THAT(calls(),
                testing::Contains(testing::EndsWith("attached " + std::to_string(display_.parent_id()))));
    EXPECT_EQ(display_.children().size(), 1u);

    // A second editor replaces the first; releasing it leaves the window empty.
    ASSERT_TRUE(control->embed_view(display_.parent()));
    EXPECT_EQ(display_.children().size(), 1u);
    control->release_view();
    EXPECT_TRUE(display_.children().empty());
  }
}

TEST_F(Vst3Editor, TheTeardownClosesAnOpenEditor) {
  auto plugin = vst3::Vst3Plugin::load(kGainId, 48000);
  ASSERT_TRUE(plugin) << plugin.error();
  ASSERT_TRUE((*plugin)->control()->embed_view(display_.parent()));
  ASSERT_EQ(display_.children().size(), 1u);
  plugin->reset();
  EXPECT_TRUE(display_.children().empty());
}
