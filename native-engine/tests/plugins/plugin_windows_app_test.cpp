// Plug-in editors in windows of the release program, on an X display of the test's own: pages ask
// for them, Xlib shows where the editors sit. The CLAP test plug-in reports a 150 x 80 editor;
// the VST 3 one is told to offer none.
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "plugins/plugin_home.hpp"
#include "support/jack_server.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"
#include "plugins/private_display.hpp"  // last two: they bring Xlib's macros
#include "support/x_viewer.hpp"

namespace {

using nlohmann::json;
using test_support::eventually;
using test_support::JackServer;
using test_support::kSynthId;
using test_support::Page;
using test_support::PluginHome;
using test_support::PrivateDisplay;
using test_support::RunningApp;
using test_support::Viewer;

constexpr auto patient = std::chrono::seconds(60);

json lane(const std::string& id, const std::string& plugin) {
  return {{"id", id},          {"gain", 1},      {"pan", 0},
          {"mute", false},     {"solo", false},  {"instrument", {{"kind", "native"}, {"pluginId", plugin}, {"state", nullptr}}},
          {"notes", json::array()}, {"inserts", json::array()}, {"automation", json::array()}};
}

std::string open_window(const std::string& key, const std::string& title) {
  return json{{"type", "openPluginWindow"}, {"key", key}, {"title", title}}.dump();
}

// True once the plug-in of that key is part of the installed project.
bool loaded(Page& page, const std::string& key) {
  return eventually(
      [&] {
        if (!page.send(json{{"type", "pluginParams"}, {"key", key}}.dump())) return false;
        for (int message = 0; message < 2000; ++message) {
          auto text = page.read();
          if (!text) return false;
          if (text->starts_with(R"({"type":"pluginParams")")) return true;
          if (text->starts_with(R"({"type":"error")")) return false;
        }
        return false;
      },
      patient);
}

TEST(PluginWindowsApp, EditorsOpenInLabelledWindowsOfTheirSizeAndOnlyTheHolderReleasesOnClose) {
  SKIP_WITHOUT_APP();
  PrivateDisplay screen;
  ASSERT_TRUE(screen.ready());
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  RunningApp running({{"HOME", home.path().string()},
                      {"CLAP_PATH", ""},
                      {"ORVALUNE_FIXTURE_GUI_SIZE", "150x80"},
                      {"ORVALUNE_FIXTURE_NO_VIEW", "1"}});
  ASSERT_TRUE(running.listening) << running.process->err();
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send(json{{"type", "setProject"},
                             {"project", {{"lanes", json::array({lane("c", "clap:org.orvalune.fixture.sine"),
                                                                  lane("v", kSynthId)})}}}}
                            .dump()));
  ASSERT_TRUE(loaded(page, "instrument:c")) << running.process->err();
  ASSERT_TRUE(loaded(page, "instrument:v")) << running.process->err();
  Viewer viewer;

  // The CLAP editor: window "plugin-1", the editor's window inside it, raised to 200 x 100.
  ASSERT_TRUE(page.send(open_window("instrument:c", "Sine")));
  std::optional<Window> first;
  ASSERT_TRUE(eventually([&] { return (first = viewer.window_with_role("plugin-1")).has_value(); }, patient))
      << running.process->err();
  EXPECT_TRUE(eventually([&] { return viewer.children_of(*first).size() == 1 && viewer.viewable(*first); }, patient));
  EXPECT_TRUE(eventually([&] { return viewer.size_of(*first) == std::pair(200u, 100u); }, patient))
      << viewer.size_of(*first).first << "x" << viewer.size_of(*first).second;
  EXPECT_TRUE(eventually([&] { return running.process->out().contains("[app] plugin window: Sine\n"); }, patient));

  // No editor: its number is used up, no window, and the log says why.
  ASSERT_TRUE(page.send(open_window("instrument:v", "Synth")));
  EXPECT_TRUE(eventually(
      [&] { return running.process->err().contains("[app] plugin window Synth: This plugin shows no window\n"); },
      patient))
      << running.process->err();
  EXPECT_FALSE(viewer.window_with_role("plugin-2"));

  // Asked again: a second window takes the editor; the older one is left empty.
  ASSERT_TRUE(page.send(open_window("instrument:c", "Sine again")));
  std::optional<Window> second;
  ASSERT_TRUE(eventually([&] { return (second = viewer.window_with_role("plugin-3")).has_value(); }, patient));
  EXPECT_TRUE(eventually([&] { return viewer.children_of(*second).size() == 1; }, patient));
  EXPECT_TRUE(eventually([&] { return viewer.children_of(*first).empty(); }, patient));

  // Closing the older window hides it (after its close was handled) and leaves the newer editor
  // where it is.
  viewer.ask_to_close(*first);
  EXPECT_TRUE(eventually([&] { return !viewer.viewable(*first); }, patient));
  EXPECT_EQ(viewer.children_of(*second).size(), 1u);
  EXPECT_TRUE(viewer.viewable(*second));

  // Closing the holder hides it and releases the editor.
  viewer.ask_to_close(*second);
  EXPECT_TRUE(eventually([&] { return !viewer.viewable(*second) && viewer.children_of(*second).empty(); }, patient));
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

}  // namespace
