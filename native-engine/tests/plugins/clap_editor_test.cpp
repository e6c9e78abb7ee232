// The CLAP editor embedded in a real X11 window, on a private Xvfb display the fixture starts.
#include "plugins/clap/instance.hpp"

#include <gtest/gtest.h>

#include "clap_support.hpp"
#include "poll_loop.hpp"
#include "private_display.hpp"

using test_support::InstalledClapFixture;
using test_support::sine_id;
using Size = native_engine::plugins::PluginControl::Size;
using test_support::PrivateDisplay;

namespace {

// Members go in reverse order of declaration, so fixture_ is destroyed while the display its
// editors connect to is still up.
class ClapEditor : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so no test embeds into a display that
  // never started.
  void SetUp() override { ASSERT_TRUE(display_.ready()) << "Xvfb did not start"; }
  PrivateDisplay display_;
  InstalledClapFixture fixture_;
};

}  // namespace

TEST_F(ClapEditor, EmbedsAChildWindowOfAtLeast200By100) {
  struct Case {
    int reported_width, reported_height;  // -1: the plug-in writes no size
    std::uint32_t width, height;
  };
  // The two sides have separate minimums: 150 by 80 is raised on both to 200 by 100, while 150 by
  // 300 has only its width raised. With -1 the plug-in answers yes but writes nothing, and the
  // minimum has to stand in.
  const Case cases[] = {{640, 480, 640, 480}, {150, 80, 200, 100}, {-1, -1, 200, 100}, {150, 300, 200, 300}};
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported_width);
    // The size must be in the record before embed_view, because the plug-in reads it while the
    // editor is being made.
    fixture_.record().gui_width = c.reported_width;
    fixture_.record().gui_height = c.reported_height;
    const auto size = control->embed_view(display_.parent());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
    EXPECT_STREQ(fixture_.record().gui_api, "x11");
    EXPECT_EQ(fixture_.record().gui_parent, display_.parent_id());
    // The list must hold exactly this one window. The plug-in syncs its own X connection before it
    // returns, so the display's connection can already see the new child.
    EXPECT_EQ(display_.children(), std::vector<Window>{fixture_.record().gui_window});
    control->release_view();
    EXPECT_TRUE(display_.children().empty());
  }
}

TEST_F(ClapEditor, ASecondEmbedDestroysTheFirstEditor) {
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  ASSERT_TRUE(control->embed_view(display_.parent()));
  ASSERT_TRUE(control->embed_view(display_.parent()));
  const auto& r = fixture_.record();
  // Two creates against one destroy show that the first editor was closed on the way to the
  // second, and the child list below shows whose window is left.
  EXPECT_EQ(r.gui_creates, 2);
  EXPECT_EQ(r.gui_destroys, 1);
  EXPECT_EQ(display_.children(), std::vector<Window>{r.gui_window});

  control->release_view();
  control->release_view();  // nothing open: nothing happens
  EXPECT_EQ(r.gui_destroys, 2);
}

TEST_F(ClapEditor, TheTeardownDestroysAnOpenEditor) {
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->control()->embed_view(display_.parent()));
  // The editor is still open here. The count stays at one because a closed editor has no X
  // connection left, and the plug-in's destroy closes an editor only if it has one.
  plugin.reset();
  EXPECT_EQ(fixture_.record().gui_destroys, 1);
  EXPECT_EQ(fixture_.record().destroyed, 1);
  EXPECT_TRUE(display_.children().empty());
}

TEST_F(ClapEditor, APluginWithoutAnEditorShowsNone) {
  // Set before the load, so that the plug-in answers no editor whenever the host asks for the
  // extension.
  fixture_.record().no_gui = 1;
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->control()->embed_view(display_.parent()), std::nullopt);
  plugin->control()->release_view();
  EXPECT_EQ(fixture_.record().gui_creates, 0);
  EXPECT_EQ(fixture_.record().gui_destroys, 0);
}

// The editor on the test's own event loop, as the desktop program's would run it: its descriptor
// and timer go to the loop, and it maps and draws once the host has told it it is embedded.
TEST_F(ClapEditor, TheEditorLivesOnTheHostsLoopAndShowsOnceEmbedded) {
  auto& loop = test_support::poll_loop();
  auto& r = fixture_.record();
  // The plug-in asks for this size only while handling the embedded notice, so it has to be set
  // before that notice is read.
  r.gui_resize_width = 320;
  r.gui_resize_height = 240;
  auto plugin = fixture_.load(sine_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  ASSERT_TRUE(control->embed_view(display_.parent()));
  EXPECT_EQ(r.gui_fd_registered, 1);
  EXPECT_EQ(r.gui_timer_registered, 1);
  EXPECT_EQ(loop.watches(), 1u);
  EXPECT_EQ(loop.timers(), 1u);
  EXPECT_GE(r.gui_timer_calls, 1) << "each handler runs once when the editor is shown";

  // These come in steps over several turns of the loop: the notice maps the window, mapping brings
  // an expose event, and that event draws.
  ASSERT_TRUE(loop.run_until([&] { return r.gui_embedded > 0 && r.gui_drawn > 0 && r.gui_resize_answer == 1; }));
  const Window editor = static_cast<Window>(r.gui_window);
  EXPECT_TRUE(display_.viewable(editor));
  // The resize it asked for went to the window it sits in.
  ASSERT_FALSE(loop.resizes().empty());
  EXPECT_EQ(loop.resizes().back().window, display_.parent_id());
  EXPECT_EQ(display_.size_of(display_.parent_id()), std::pair(320u, 240u));
  // The point lies near the far corner of the new 320 by 240 area. It is polled because the
  // drawing arrives over the plug-in's own X connection.
  EXPECT_TRUE(loop.run_until([&] { return display_.colour_at(editor, 300, 220) == 0xCC6633ul; }));

  control->release_view();
  EXPECT_EQ(loop.watches(), 0u);
  EXPECT_EQ(loop.timers(), 0u);
}
