// Plug-ins heard end to end: the desktop program on a private JACK dummy server, the test VST 3
// and CLAP plug-ins installed in a HOME of the test's own, pages talking over a real WebSocket and
// a JACK client that hears the output. The bus and port classes declare what real plug-ins do;
// each refuses a block that gives it fewer buses, ports or channels than it declared.
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_home.hpp"
#include "support/jack_server.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using nlohmann::json;
using test_support::eventually;
using test_support::JackProbe;
using test_support::JackServer;
using test_support::kGainId;
using test_support::kSynthId;
using test_support::Page;
using test_support::PluginHome;
using test_support::RunningApp;

constexpr auto app_patient = std::chrono::seconds(60);
const std::string clap_sine = "clap:org.orvalune.fixture.sine";

// The program with its plug-in search reaching only the test's HOME.
std::map<std::string, std::string> plugin_environment(const PluginHome& home) {
  return {{"HOME", home.path().string()}, {"CLAP_PATH", ""}};
}

bool printed(RunningApp& running, const std::string& line, bool to_error = true) {
  return eventually(
      [&] { return (to_error ? running.process->err() : running.process->out()).contains(line); }, app_patient);
}

// The "plugins" list of the next hello that satisfies `wanted`.
template <class Wanted>
std::optional<json> plugins_until(Page& page, Wanted&& wanted) {
  for (int hello = 0; hello < 50; ++hello) {
    auto text = page.read_type("hello");
    if (!text) return std::nullopt;
    auto list = json::parse(*text)["plugins"];
    if (wanted(list)) return list;
  }
  return std::nullopt;
}

// The next message of one of two types, skipping the rest.
std::optional<json> read_either(Page& page, const std::string& type, const std::string& other) {
  for (int message = 0; message < 2000; ++message) {
    auto text = page.read();
    if (!text) return std::nullopt;
    auto read = json::parse(*text);
    if (read["type"] == type || read["type"] == other) return read;
  }
  return std::nullopt;
}

// The plug-in's parameter list once the player that holds it is installed.
std::optional<json> params_of(Page& page, const std::string& key) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!page.send(json{{"type", "pluginParams"}, {"key", key}}.dump())) return std::nullopt;
    auto answer = read_either(page, "pluginParams", "error");
    if (!answer) return std::nullopt;
    if ((*answer)["type"] == "pluginParams") return (*answer)["params"];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

json native(const std::string& id, json state = nullptr) {
  return {{"kind", "native"}, {"pluginId", id}, {"state", std::move(state)}};
}

// A lane that holds one note from the start for ten minutes, panned hard to one side.
json lane(const std::string& id, float pan, json instrument, int pitch, json inserts = json::array(),
          json automation = json::array()) {
  return {{"id", id},
          {"gain", 1},
          {"pan", pan},
          {"mute", false},
          {"solo", false},
          {"instrument", std::move(instrument)},
          {"notes", json::array({json::array({0, 600, pitch, 100})})},
          {"inserts", std::move(inserts)},
          {"automation", std::move(automation)}};
}

std::string project_message(json lanes) {
  return json{{"type", "setProject"}, {"project", {{"lanes", std::move(lanes)}}}}.dump();
}

// The loudest sample of one channel over the next tenth of a second.
float level(JackProbe& probe, int channel) {
  probe.clear();
  if (!probe.wait_for_frames(4800, std::chrono::milliseconds(10000))) return -1;
  const auto samples = probe.recorded(channel);
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

bool near(float value, float wanted) {
  return std::fabs(value - wanted) <= 0.05f * wanted;
}

TEST(PluginsApp, TheScanListsBothFormatsAndARescanSeesWhatWasInstalledOrRemoved) {
  SKIP_WITHOUT_APP();
  JackServer server;
  PluginHome home;
  const auto vst3_bundle = home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  const auto clap_library = home.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  const auto crashing = home.install_clap("crashing/entry-crashes.clap", "crashing.clap");
  RunningApp running(plugin_environment(home));
  ASSERT_TRUE(running.listening) << running.process->err();

  EXPECT_TRUE(printed(running, "[plugins] 5 found\n", false)) << running.process->out();
  EXPECT_TRUE(
      printed(running, "[plugins] " + crashing.string() +
                           ": it crashed the scanner (exit code: none) \u2014 left out until it changes\n"))
      << running.process->err();

  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  auto listed = plugins_until(page, [](const json& list) { return list.size() == 5; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, json::parse(R"([
    {"id":"clap:org.orvalune.fixture.sine","name":"Fixture Sine","vendor":"Orvalune Tests","kind":"instrument","format":"clap"},
    {"id":"clap:org.orvalune.fixture.gain","name":"Fixture Gain","vendor":"Orvalune Tests","kind":"effect","format":"clap"},
    {"id":"clap:org.orvalune.fixture.odd","name":"Odd \ufffd Name","vendor":"","kind":"effect","format":"clap"},
    {"id":"vst3:01AB23CD45EF67891032547698BADCFE","name":"Fixture Synth","vendor":"Orvalune Fixtures","kind":"instrument","format":"vst3"},
    {"id":"vst3:FEED000102030405060708090A0B0C0D","name":"Fixture Gain","vendor":"Orvalune Fixtures","kind":"effect","format":"vst3"}
  ])"));

  // Installed meanwhile: found by the page's rescan, which logs no count of its own.
  const auto second = home.install_vst3("FirstFactoryOnly", "Second.vst3");
  ASSERT_TRUE(page.send(R"({"type":"scanPlugins"})"));
  listed = plugins_until(page, [](const json& list) { return list.size() == 7; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(
      std::count_if(listed->begin(), listed->end(), [](const json& info) { return info["vendor"] == ""; }), 3)
      << "the odd CLAP class, and the second bundle's classes, whose factory gives no vendor";
  EXPECT_EQ(running.process->out().find("found\n"), running.process->out().rfind("found\n"));

  // Removed after the scan: one more rescan, and the projects that name them load nothing.
  std::filesystem::remove_all(vst3_bundle);
  std::filesystem::remove_all(second);
  std::filesystem::remove(clap_library);
  ASSERT_TRUE(page.send(R"({"type":"scanPlugins"})"));
  ASSERT_TRUE(plugins_until(page, [](const json& list) { return list.empty(); }));
  ASSERT_TRUE(page.send(project_message({lane("c", 0, native(clap_sine), 69), lane("v", 0, native(kSynthId), 60),
                                 lane("u", 0, native("au:org.example.synth"), 60),
                                 lane("w", 0, native("clap:org.example.none"), 60)})));
  for (const std::string& text :
       std::vector<std::string>{"The plugin org.orvalune.fixture.sine is not installed on this computer",
                                "The plugin " + kSynthId + " is not installed on this computer",
                                "No plugin au:org.example.synth on this computer",
                                "The plugin org.example.none is not installed on this computer"})
    EXPECT_TRUE(printed(running, "[plugins] " + text + "\n")) << running.process->err();
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

TEST(PluginsApp, InstrumentsOfBothFormatsPlayWithAnInsertItsStateAndItsAutomation) {
  SKIP_WITHOUT_APP();
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  RunningApp running(plugin_environment(home));
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(plugins_until(page, [](const json& list) { return list.size() == 5; }));
  JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune") >= 2; }, app_patient));

  // The VST 3 lane is heard on the left, the CLAP lane on the right.
  const json vst3_lane = lane("v", -1, native(kSynthId), 60);
  ASSERT_TRUE(page.send(project_message({vst3_lane, lane("c", 1, native(clap_sine), 69)})));
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  float clap_level = 0;
  ASSERT_TRUE(eventually(
      [&] {
        clap_level = level(probe, 1);
        return level(probe, 0) > 0.05f && clap_level > 0.05f && near(level(probe, 1), clap_level);
      },
      app_patient))
      << running.process->err();

  // The VST 3 gain effect on the CLAP lane scales it by its gain.
  const json gain_insert = {{"id", "g"}, {"type", "native"}, {"enabled", true}, {"pluginId", kGainId}};
  ASSERT_TRUE(
      page.send(project_message({vst3_lane, lane("c", 1, native(clap_sine), 69, json::array({gain_insert}))})));
  ASSERT_TRUE(params_of(page, "g"));
  ASSERT_TRUE(page.send(R"({"type":"setPluginParam","key":"g","id":0,"value":0.5})"));
  EXPECT_TRUE(eventually([&] { return near(level(probe, 1), clap_level * 0.5f); }, app_patient));

  // Its state goes to the page; sent back with the project, it restores the gain.
  ASSERT_TRUE(page.send(R"({"type":"pluginState","key":"g"})"));
  auto state = page.read_type("pluginState");
  ASSERT_TRUE(state);
  const json saved = json::parse(*state)["state"];
  ASSERT_TRUE(page.send(R"({"type":"setPluginParam","key":"g","id":0,"value":0.25})"));
  EXPECT_TRUE(eventually([&] { return near(level(probe, 1), clap_level * 0.25f); }, app_patient));
  json with_state = gain_insert;
  with_state["pluginState"] = saved;
  ASSERT_TRUE(
      page.send(project_message({vst3_lane, lane("c", 1, native(clap_sine), 69, json::array({with_state}))})));
  EXPECT_TRUE(eventually([&] { return near(level(probe, 1), clap_level * 0.5f); }, app_patient));
  auto params = params_of(page, "g");
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)[0]["value"], 0.5);

  // Automation of the gain moves the level as the transport runs: 0.2 at the start, 2 at 20 s.
  const json ramp = {{"target", "insertParam"},
                     {"insertId", "g"},
                     {"param", "p0"},
                     {"min", 0},
                     {"max", 2},
                     {"points", json::array({json::array({0, 0.2}), json::array({20, 2})})}};
  ASSERT_TRUE(page.send(project_message(
      {vst3_lane, lane("c", 1, native(clap_sine), 69, json::array({gain_insert}), json::array({ramp}))})));
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  EXPECT_TRUE(eventually(
      [&] {
        const float earlier = level(probe, 1);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return level(probe, 1) > earlier * 1.2f;
      },
      app_patient));

  // A damaged state leaves its lane silent and reported; the other lane plays on.
  ASSERT_TRUE(
      page.send(project_message({lane("v", -1, native(kSynthId, "AAA="), 60), lane("c", 1, native(clap_sine), 69)})));
  EXPECT_TRUE(printed(running, "[plugins] The plugin's state is damaged\n")) << running.process->err();
  EXPECT_TRUE(eventually([&] { return level(probe, 0) < 0.001f && level(probe, 1) > 0.05f; }, app_patient));

  page.close();
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

// An instrument whose main output is one of four, a side-chain effect and a mono-input effect
// (VST 3) on the right; an instrument that declares an input port, through a mono effect (CLAP),
// on the left. Every one is heard, only main outputs reach the lanes, and nothing crashes.
TEST(PluginsApp, PluginsWithEveryKindOfBusAndPortAreHeard) {
  SKIP_WITHOUT_APP();
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneBuses", "Buses.vst3");
  home.install_clap("ports/orvalune-ports.clap", "ports.clap");
  const auto calls = home.path() / "calls.log";
  auto env = plugin_environment(home);
  env["ORVALUNE_FIXTURE_LOG"] = calls.string();
  RunningApp running(env);
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(plugins_until(page, [](const json& list) { return list.size() == 5; }));
  JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune") >= 2; }, app_patient));

  auto insert = [](const std::string& id, const std::string& plugin) {
    return json{{"id", id}, {"type", "native"}, {"enabled", true}, {"pluginId", plugin}};
  };
  ASSERT_TRUE(page.send(project_message(
      {lane("t", -1, native("clap:org.orvalune.fixture.template"), 69,
            json::array({insert("e", "clap:org.orvalune.fixture.mono")})),
       lane("m", 1, native(test_support::kMultiOutId), 69,
            json::array({insert("s", test_support::kSidechainId), insert("i", test_support::kMonoInId)}))})));
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  // The multi-output instrument's sine alone: its aux outputs' 0.9 would have gone past 0.5.
  EXPECT_TRUE(eventually(
      [&] {
        const float left = level(probe, 0), right = level(probe, 1);
        return left > 0.05f && right > 0.05f && right < 0.5f;
      },
      app_patient))
      << running.process->err();
  std::ifstream log(calls);
  const std::string called((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(called.contains("short buses")) << called;
  EXPECT_FALSE(called.contains("not silent")) << called;
  EXPECT_TRUE(called.contains("Sidechain Effect: process in 2 1 out 2")) << called;
  EXPECT_TRUE(called.contains("Multi Out Synth: process in out 2 2 2 1")) << called;
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

// The desktop program's runner carries plug-in calls to its main thread: the test instrument
// records the process and thread of each call, and its creation, start and activation in the
// program come from the thread whose id is the process id.
TEST(PluginsApp, PluginCallsRunOnTheProgramsMainThread) {
  SKIP_WITHOUT_APP();
  JackServer server;
  PluginHome home;
  home.install_vst3("OrvaluneFixture", "Fixture.vst3");
  const auto calls = home.path() / "calls.log";
  auto env = plugin_environment(home);
  env["ORVALUNE_FIXTURE_LOG"] = calls.string();
  env["ORVALUNE_FIXTURE_LOG_THREADS"] = "1";
  RunningApp running(env);
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(plugins_until(page, [](const json& list) { return list.size() == 2; }));
  ASSERT_TRUE(page.send(project_message({lane("v", 0, native(kSynthId), 60)})));

  const std::string program = " @" + std::to_string(running.process->pid()) + ":";
  auto lines_of_program = [&] {
    std::vector<std::string> lines;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);)
      if (line.contains(program)) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = lines_of_program();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.contains(": setActive 1"); });
      },
      app_patient))
      << running.process->err();
  const std::string main_thread = program + std::to_string(running.process->pid());
  std::size_t checked = 0;
  for (const auto& line : lines_of_program()) {
    if (!line.contains(": created") && !line.contains(": initialize") && !line.contains(": setActive")) continue;
    ++checked;
    EXPECT_TRUE(line.ends_with(main_thread)) << line;
  }
  EXPECT_GE(checked, 3u);
  running.process->end();
}

}  // namespace
