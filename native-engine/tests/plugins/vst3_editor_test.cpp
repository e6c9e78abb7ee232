// The VST 3 editor embedded in a real X11 window ("X11EmbedWindowID"), on a private Xvfb display.
#include "plugins/vst3/instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/plugin.hpp"
#include "plugins/vst3_home.hpp"
#include "poll_loop.hpp"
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

namespace {

// The editor on the test's own event loop, as the desktop program's would run it.
class Vst3EditorOnItsLoop : public Vst3Editor {
protected:
  test_support::PollLoop& loop_ = test_support::poll_loop();

  bool called(const std::string& line) const {
    const auto lines = calls();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t where(const std::string& line) const {
    const auto lines = calls();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
  // The editor's own window: the parent's one child.
  Window editor_window() const {
    const auto children = display_.children();
    return children.size() == 1 ? children[0] : 0;
  }
};

}  // namespace

TEST_F(Vst3EditorOnItsLoop, TheViewGetsAFrameWithARunLoopAndShowsOnceEmbedded) {
  auto plugin = vst3::Vst3Plugin::load(kGainId, 48000);
  ASSERT_TRUE(plugin) << plugin.error();
  auto control = (*plugin)->control();
  ASSERT_TRUE(control->embed_view(display_.parent()));

  // The frame came before attached, and its run loop took the editor's descriptor and timer.
  ASSERT_TRUE(called("Fixture Gain Controller: setFrame"));
  EXPECT_LT(where("Fixture Gain Controller: setFrame"), where("Fixture Gain Controller: attached " +
                                                                 std::to_string(display_.parent_id())));
  EXPECT_TRUE(called("Fixture Gain Controller: registered 0 0"));
  EXPECT_EQ(loop_.watches(), 1u);
  EXPECT_EQ(loop_.timers(), 1u);
  // Embedded, the host ran each handler once before returning: the timer has run.
  EXPECT_TRUE(called("Fixture Gain Controller: timer"));

  // On the loop it takes the XEmbed notice, maps its window and draws it.
  ASSERT_TRUE(loop_.run_until([&] { return called("Fixture Gain Controller: drawn"); }));
  EXPECT_TRUE(called("Fixture Gain Controller: embedded"));
  const Window editor = editor_window();
  ASSERT_NE(editor, 0u);
  EXPECT_TRUE(display_.viewable(editor));
  EXPECT_EQ(display_.size_of(editor), std::pair(640u, 480u));
  EXPECT_EQ(display_.colour_at(editor, 320, 240), 0x3366CCul);

  // Closed: its handlers are gone from the loop, and the frame is taken back after removed.
  control->release_view();
  EXPECT_EQ(loop_.watches(), 0u);
  EXPECT_EQ(loop_.timers(), 0u);
  EXPECT_LT(where("Fixture Gain Controller: removed"), where("Fixture Gain Controller: setFrame none"));
  EXPECT_TRUE(display_.children().empty());
}

TEST_F(Vst3EditorOnItsLoop, AResizeRequestResizesTheWindowAndTellsTheView) {
  test_support::ScopedEnv asked("ORVALUNE_FIXTURE_RESIZE", "320x240");
  auto plugin = vst3::Vst3Plugin::load(kSynthId, 48000);
  ASSERT_TRUE(plugin) << plugin.error();
  auto control = (*plugin)->control();
  ASSERT_TRUE(control->embed_view(display_.parent()));
  ASSERT_TRUE(loop_.run_until([&] { return called("Fixture Synth: onSize 320x240") && called("Fixture Synth: drawn"); }));
  EXPECT_TRUE(called("Fixture Synth: resizeView 0"));
  ASSERT_FALSE(loop_.resizes().empty());
  EXPECT_EQ(loop_.resizes().back().window, display_.parent_id());
  EXPECT_EQ(display_.size_of(display_.parent_id()), std::pair(320u, 240u));
  const Window editor = editor_window();
  EXPECT_TRUE(loop_.run_until([&] { return display_.size_of(editor) == std::pair(320u, 240u); }));
  EXPECT_TRUE(loop_.run_until([&] { return display_.colour_at(editor, 300, 220) == 0x3366CCul; }));
  control->release_view();
}
