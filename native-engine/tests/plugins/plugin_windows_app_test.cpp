// Plug-in editors in windows of the desktop program, on an X display of the test's own: pages ask
// for them, Xlib shows where the editors sit and what they drew. The CLAP test plug-in reports a
// 150 x 80 editor, the VST 3 synth none at all; the VST 3 gain is told to offer no editor. Both
// editors map and draw themselves only once the program, as the embedding side, has sent them
// XEmbed's embedded notice and run their descriptor and timer on its event loop.
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>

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
using test_support::playing;
using test_support::PrivateDisplay;
using test_support::RunningApp;
using test_support::Viewer;

constexpr auto patient = std::chrono::seconds(60);

json lane(const std::string& id, const std::string& plugin, json inserts = json::array()) {
  return {{"id", id},          {"gain", 1},      {"pan", 0},
          {"mute", false},     {"solo", false},  {"instrument", {{"kind", "native"}, {"pluginId", plugin}, {"state", nullptr}}},
          {"notes", json::array()}, {"inserts", std::move(inserts)}, {"automation", json::array()}};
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

// The colours the test editors fill their windows with.
constexpr unsigned long vst3_colour = 0x3366CC;
constexpr unsigned long clap_colour = 0xCC6633;

// The editor's own window: the plug-in window's one child.
Window editor_in(Viewer& viewer, Window window) {
  const auto children = viewer.children_of(window);
  return children.size() == 1 ? children[0] : 0;
}

// The program with the test plug-ins installed in a HOME of the test's own.
std::map<std::string, std::string> editor_environment(const PluginHome& home, const std::filesystem::path& calls) {
  return {{"HOME", home.path().string()}, {"CLAP_PATH", ""}, {"ORVALUNE_FIXTURE_LOG", calls.string()}};
}

std::string project_of(json lanes) { return json{{"type", "setProject"}, {"project", {{"lanes", std::move(lanes)}}}}.dump(); }

// How often the VST 3 test plug-in's log holds a line.
std::size_t lines_with(const std::filesystem::path& log, const std::string& part) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.contains(part) ? 1 : 0;
  return count;
}

TEST(PluginWindowsApp, EditorsOpenInLabelledWindowsOfTheirSizeAndOnlyTheHolderReleasesOnClose) {
  SKIP_WITHOUT_APP();
  PrivateDisplay screen;
  ASSERT_TRUE(screen.ready());
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  const auto calls = home.path() / "calls.log";
  RunningApp running({{"HOME", home.path().string()},
                      {"CLAP_PATH", ""},
                      {"ORVALUNE_FIXTURE_LOG", calls.string()},
                      {"ORVALUNE_FIXTURE_GUI_SIZE", "150x80"},
                      {"ORVALUNE_FIXTURE_NO_VIEW", "Fixture Gain"}});
  // The output is open first: a project built before would be built again for the output's rate,
  // with new plug-ins, and windows go with the plug-ins they showed.
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  const json gain = {{"id", "g"}, {"type", "native"}, {"enabled", true}, {"pluginId", test_support::kGainId}};
  ASSERT_TRUE(page.send(json{{"type", "setProject"},
                             {"project", {{"lanes", json::array({lane("c", "clap:org.orvalune.fixture.sine"),
                                                                  lane("v", kSynthId, json::array({gain}))})}}}}
                            .dump()));
  ASSERT_TRUE(loaded(page, "instrument:c")) << running.process->err();
  ASSERT_TRUE(loaded(page, "instrument:v")) << running.process->err();
  ASSERT_TRUE(loaded(page, "g")) << running.process->err();
  Viewer viewer;

  // Each editor in a window of its own, its window inside, the window raised to 200 x 100.
  struct Editor {
    const char* key;
    const char* title;
    const char* label;
    unsigned long colour;
  };
  std::map<std::string, Window> windows;
  for (const auto& [key, title, label, colour] : {Editor{"instrument:c", "Sine", "plugin-1", clap_colour},
                                                  Editor{"instrument:v", "Synth", "plugin-2", vst3_colour}}) {
    ASSERT_TRUE(page.send(open_window(key, title)));
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = viewer.window_with_role(label)).has_value(); }, patient))
        << label << "\n" << running.process->err();
    EXPECT_TRUE(eventually([&] { return viewer.children_of(*window).size() == 1 && viewer.viewable(*window); },
                           patient)) << label;
    EXPECT_TRUE(eventually([&] { return viewer.size_of(*window) == std::pair(200u, 100u); }, patient))
        << label << ": " << viewer.size_of(*window).first << "x" << viewer.size_of(*window).second;
    EXPECT_TRUE(eventually(
        [&] { return running.process->out().contains(std::string("[app] plugin window: ") + title + "\n"); },
        patient));
    // Embedded, the editor mapped its own window and drew it, on the program's loop.
    const Window editor = editor_in(viewer, *window);
    EXPECT_TRUE(eventually([&] { return editor != 0 && screen.viewable(editor); }, patient)) << label;
    EXPECT_TRUE(eventually([&] { return screen.colour_at(editor, 10, 10) == colour; }, patient)) << label;
    windows[label] = *window;
  }

  // No editor: its number is used up, no window, and the log says why.
  ASSERT_TRUE(page.send(open_window("g", "Gain")));
  EXPECT_TRUE(eventually(
      [&] { return running.process->err().contains("[app] plugin window Gain: This plugin shows no window\n"); },
      patient))
      << running.process->err();
  EXPECT_FALSE(viewer.window_with_role("plugin-3"));

  // Closing hides the window and releases the editor once.
  viewer.ask_to_close(windows["plugin-2"]);
  EXPECT_TRUE(eventually([&] { return !viewer.viewable(windows["plugin-2"]); }, patient));
  EXPECT_TRUE(eventually([&] { return viewer.children_of(windows["plugin-2"]).empty(); }, patient));
  EXPECT_EQ(lines_with(calls, "Fixture Synth: removed"), 1u);

  // Asked again: a second window takes the editor; the older one is left empty.
  const Window first = windows["plugin-1"];
  ASSERT_TRUE(page.send(open_window("instrument:c", "Sine again")));
  std::optional<Window> second;
  ASSERT_TRUE(eventually([&] { return (second = viewer.window_with_role("plugin-4")).has_value(); }, patient));
  EXPECT_TRUE(eventually([&] { return viewer.children_of(*second).size() == 1; }, patient));
  EXPECT_TRUE(eventually([&] { return viewer.children_of(first).empty(); }, patient));

  // Closing the older window hides it and leaves the newer editor where it is.
  viewer.ask_to_close(first);
  EXPECT_TRUE(eventually([&] { return !viewer.viewable(first); }, patient));
  // The window's listener ran before the hide that shows here.
  EXPECT_EQ(viewer.children_of(*second).size(), 1u);
  EXPECT_TRUE(viewer.viewable(*second));

  // Closing the holder hides it and releases the editor.
  viewer.ask_to_close(*second);
  EXPECT_TRUE(eventually([&] { return !viewer.viewable(*second) && viewer.children_of(*second).empty(); }, patient));
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

}  // namespace

// An editor that asks for another size once embedded gets it: the program's window takes the
// size asked (the VST 3 view hears it back with onSize), and the editor draws all of it.
TEST(PluginWindowsApp, EditorsThatAskForASizeGetIt) {
  SKIP_WITHOUT_APP();
  PrivateDisplay screen;
  ASSERT_TRUE(screen.ready());
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  const auto calls = home.path() / "calls.log";
  auto environment = editor_environment(home, calls);
  environment["ORVALUNE_FIXTURE_RESIZE"] = "320x240";
  RunningApp running(environment);
  // The output is open first: a project built before would be built again for the output's rate,
  // with new plug-ins, and windows go with the plug-ins they showed.
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send(project_of(json::array({lane("v", kSynthId), lane("c", "clap:org.orvalune.fixture.sine")}))));
  ASSERT_TRUE(loaded(page, "instrument:v")) << running.process->err();
  ASSERT_TRUE(loaded(page, "instrument:c")) << running.process->err();
  Viewer viewer;

  for (const auto& [key, label, colour] : {std::tuple{"instrument:v", "plugin-1", vst3_colour},
                                           std::tuple{"instrument:c", "plugin-2", clap_colour}}) {
    ASSERT_TRUE(page.send(open_window(key, label)));
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = viewer.window_with_role(label)).has_value(); }, patient))
        << label << "\n" << running.process->err();
    EXPECT_TRUE(eventually([&] { return viewer.size_of(*window) == std::pair(320u, 240u); }, patient))
        << label << ": " << viewer.size_of(*window).first << "x" << viewer.size_of(*window).second;
    const Window editor = editor_in(viewer, *window);
    EXPECT_TRUE(eventually([&] { return editor != 0 && viewer.size_of(editor) == std::pair(320u, 240u); }, patient))
        << label;
    EXPECT_TRUE(eventually([&] { return screen.colour_at(editor, 310, 230) == colour; }, patient)) << label;
  }
  EXPECT_EQ(lines_with(calls, "Fixture Synth: onSize 320x240"), 1u);
  EXPECT_EQ(lines_with(calls, "Fixture Synth: resizeView 0"), 1u);
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

// A window keeps no plug-in alive: when its plug-in leaves the project the plug-in is torn down,
// whether its window was closed (hidden) before or is still shown, and the window goes with it.
TEST(PluginWindowsApp, AWindowLetsGoOfItsPluginWhenThePluginLeavesTheProject) {
  SKIP_WITHOUT_APP();
  PrivateDisplay screen;
  ASSERT_TRUE(screen.ready());
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  const auto calls = home.path() / "calls.log";
  RunningApp running(editor_environment(home, calls));
  // The output is open first: a project built before would be built again for the output's rate,
  // with new plug-ins, and windows go with the plug-ins they showed.
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send(project_of(json::array({lane("v", kSynthId), lane("c", "clap:org.orvalune.fixture.sine")}))));
  ASSERT_TRUE(loaded(page, "instrument:v")) << running.process->err();
  ASSERT_TRUE(loaded(page, "instrument:c")) << running.process->err();
  Viewer viewer;

  // The synth's window is opened and closed; the sine's stays open.
  std::map<std::string, Window> windows;
  for (const auto& [key, label] : {std::pair{"instrument:v", "plugin-1"}, std::pair{"instrument:c", "plugin-2"}}) {
    ASSERT_TRUE(page.send(open_window(key, label)));
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = viewer.window_with_role(label)).has_value(); }, patient)) << label;
    ASSERT_TRUE(eventually([&] { return viewer.viewable(*window); }, patient)) << label;
    windows[label] = *window;
  }
  viewer.ask_to_close(windows["plugin-1"]);
  ASSERT_TRUE(eventually([&] { return !viewer.viewable(windows["plugin-1"]); }, patient));
  const std::size_t torn_down = lines_with(calls, "Fixture Synth: terminate");
  EXPECT_TRUE(viewer.window_with_role("plugin-1")) << "hidden, its plug-in still in the project";

  // Both leave the project: both are torn down, and neither window is left, shown or hidden.
  ASSERT_TRUE(page.send(project_of(json::array())));
  EXPECT_TRUE(eventually([&] { return lines_with(calls, "Fixture Synth: terminate") == torn_down + 1; }, patient))
      << running.process->err();
  EXPECT_TRUE(eventually([&] { return !viewer.window_with_role("plugin-2") && !viewer.window_with_role("plugin-1"); },
                         patient));
  EXPECT_TRUE(running.process->running());
  running.process->end();
}
