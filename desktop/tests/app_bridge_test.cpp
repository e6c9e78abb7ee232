// The status window's fourteen commands through the real bridge of the desktop program under
// Xvfb: its page's window.orvalune called over the web view's DevTools endpoint, with the engine
// playing on a private JACK server (pages talking to it over WebSocket), and without an engine.
#include "bridged_app.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/jack_server.hpp"
#include "support/served_engine.hpp"

namespace {

using test_support::BridgedApp;
using test_support::eventually;
using test_support::connection_keys;
using test_support::devices_keys;
using test_support::keys_of;
using test_support::levels_keys;
using test_support::status_keys;

// The bound handed to each eventually call here. It is long because every look at the state goes
// through the web view, and the machine may be loaded.
constexpr auto patient = std::chrono::seconds(60);
// What invoke returns for a refused command: "rejected: " and the reason. A command that succeeds
// without a result gives "null" instead.
const std::string not_running = "rejected: The engine is not running";

// The refusals of the bridge itself; the command never runs.
void expect_bridge_refusals(BridgedApp& app) {
  // Both tests expect these same answers, with an engine and without, so name and arguments are
  // checked before the engine is looked for: without one, set_input_device with null is refused
  // for its type, with "" for the missing engine.
  EXPECT_EQ(app.invoke("nope"), R"(rejected: There is no command "nope")");
  EXPECT_EQ(app.invoke("test_input", R"({on: "yes"})"),
            R"(rejected: The command "test_input" was not run: invalid type: string "yes", expected a boolean)");
  EXPECT_EQ(app.invoke("set_output_device"),
            R"(rejected: The command "set_output_device" was not run: missing field `device`)");
  EXPECT_EQ(app.invoke("set_input_device", R"({device: null})"),
            R"(rejected: The command "set_input_device" was not run: invalid type: null, expected a string)");
  EXPECT_EQ(app.invoke("open_job", R"({id: "x"})"),
            R"(rejected: The command "open_job" was not run: missing field `download`)");
}

// The hello that names `device` as the open output, within a few of them.
bool hello_names_output(test_support::Page& page, const std::string& device) {
  // The closing quote belongs to the marker, so "system" does not match a device whose name merely
  // starts with it.
  const std::string named = R"("outputDevice":")" + device + "\"";
  // A hello from before the change may still be waiting to be read and names the previous output,
  // so one without the name is passed over. A read that yields none ends the search.
  for (int hellos = 0; hellos < 20; ++hellos) {
    auto hello = page.read_type("hello");
    if (!hello) return false;
    if (hello->contains(named)) return true;
  }
  return false;
}

// The steps build on each other: the input chosen for the level check is expected again in the
// device list, and the "listener" client made for it serves later as an output. Moving a block
// changes what the later ones find.
TEST(AppBridge, EachCommandAnswersThroughTheBridgeOfTheRunningProgram) {
  SKIP_WITHOUT_APP();
  test_support::JackServer server;
  BridgedApp app;
  ASSERT_TRUE(app.ready());
  // The output must be open before status is read, since the sample rate, buffer size and device
  // name are each compared once, without waiting.
  ASSERT_TRUE(test_support::playing(app.running));
  test_support::Page page(app.running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));

  // status, with a note a page played.
  auto status = app.record("status");
  EXPECT_EQ(keys_of(status), status_keys);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["problem"].is_null());
  EXPECT_EQ(status["outputDevice"], "system");
  EXPECT_EQ(status["sampleRate"], 48000);
  EXPECT_EQ(status["bufferFrames"], 256);
  EXPECT_TRUE(status["lastNote"].is_null());
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":60,"velocity":100})"));
  // The note travels over the WebSocket and the status over the bridge, two paths with no order
  // between them, hence the polling. Once the note shows, the count can be read directly. Pitch 60
  // reads as C4, followed by the velocity.
  EXPECT_TRUE(eventually([&] { return app.record("status")["lastNote"] == "C4 · 100 · Orvalune"; }, patient));
  EXPECT_EQ(app.record("status")["noteCount"], 1);
  ASSERT_TRUE(page.send(R"({"type":"noteOff","pitch":60})"));

  // levels: the tray's spectrum of 32 bands, and the input's peak taken by exchange. A second
  // program on the server is both the input and, later, an output.
  EXPECT_EQ(keys_of(app.record("levels")), levels_keys);
  EXPECT_TRUE(eventually([&] { return app.record("levels")["bands"].size() == 32; }, patient));
  test_support::JackProbe other("listener");
  // The number of loud samples still to play, shared with the signal function. That function holds
  // its own reference because the probe is declared first and so outlives this variable.
  auto burst = std::make_shared<std::atomic<int>>(0);
  // fetch_sub returns the value before the subtraction, so a store of 1024 gives 1024 calls at
  // 0.5, then silence. The load in front keeps the counter from sinking further with every silent
  // sample.
  other.set_signal([burst](std::uint64_t) { return burst->load() > 0 && burst->fetch_sub(1) > 0 ? 0.5f : 0.0f; });
  EXPECT_EQ(app.invoke("set_input_device", R"({device: "listener"})"), "null");
  EXPECT_EQ(app.invoke("test_input", "{on: true}"), "null");
  EXPECT_TRUE(eventually([&] { return app.record("status")["audioInput"] == "listener"; }, patient))
      << app.running.process->account();
  status = app.record("status");
  EXPECT_EQ(status["testingInput"], true);
  EXPECT_EQ(status["preferredInput"], "listener");
  // A short burst, then silence: the first look takes the burst's peak, the second finds 0.
  const auto peak_after_burst = [&] {
    // The wait spans 8192 frames, eight times the burst, so the burst has ended before levels is
    // asked. Were it still sounding, the next look would find a new peak instead of 0.
    burst->store(1024);
    other.clear();
    other.wait_for_frames(8192, std::chrono::milliseconds(30000));
    return app.record("levels")["inputPeak"].get<double>();
  };
  // Each try plays a fresh burst, as a look uses up the peak it reads. The limit lies just under
  // the 0.5 played.
  EXPECT_TRUE(eventually([&] { return peak_after_burst() > 0.49; }, patient));
  EXPECT_EQ(app.record("levels")["inputPeak"], 0);
  EXPECT_EQ(app.invoke("test_input", "{on: false}"), "null");
  EXPECT_TRUE(eventually([&] { return app.record("status")["audioInput"].is_null(); }, patient));

  // The lists.
  EXPECT_EQ(app.invoke("jobs"), "[]");
  // Only the WebSocket page counts as a connection; the status window, which asks through the
  // bridge, is not in the list.
  const auto pages = app.record("connections");
  ASSERT_EQ(pages.size(), 1u) << pages.dump();
  EXPECT_EQ(keys_of(pages[0]), connection_keys);
  const auto plugins = app.record("plugins");
  ASSERT_TRUE(plugins.is_array()) << plugins.dump();
  // Which plug-ins are found depends on the machine, so only the shape of each entry is checked,
  // and an empty list passes.
  for (const auto& plugin : plugins)
    EXPECT_EQ(keys_of(plugin), (std::vector<std::string>{"id", "name", "vendor", "kind", "format"}));
  EXPECT_EQ(app.invoke("rescan_midi"), "null");

  // The opener: an unknown job opens nothing, the site its dashboard.
  EXPECT_EQ(app.invoke("open_job", R"({id: "no-such-job", download: false})"), "null");
  EXPECT_EQ(app.invoke("open_site"), "null");
  EXPECT_TRUE(eventually([&] { return !app.opener.opened().empty(); }, patient));
  // The exact list also proves that the earlier open_job opened nothing: its address would stand
  // before this one.
  EXPECT_EQ(app.opener.opened(), std::vector<std::string>{"https://orvalune.com/dashboard"});

  // The devices, and a change of the output that the pages see in hello.
  auto devices = app.record("audio_devices");
  EXPECT_EQ(keys_of(devices), devices_keys);
  EXPECT_EQ(devices["output"], "system");
  // Ending the input test closed the input, yet the choice of device remains.
  EXPECT_EQ(devices["input"], "listener");
  EXPECT_TRUE(devices["volume"].is_null());
  EXPECT_TRUE(devices["muted"].is_null());
  EXPECT_EQ(devices["systemWide"], false);
  std::vector<std::string> outputs;
  for (const auto& device : devices["outputs"]) {
    EXPECT_EQ(keys_of(device), (std::vector<std::string>{"name", "kind"}));
    EXPECT_EQ(device["kind"], "");
    outputs.push_back(device["name"]);
  }
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), "listener"), outputs.end()) << devices.dump();
  EXPECT_EQ(app.invoke("set_output_device", R"({device: "listener"})"), "null");
  EXPECT_TRUE(hello_names_output(page, "listener")) << app.running.process->account();
  EXPECT_EQ(app.record("status")["outputDevice"], "listener");
  // An empty name drops the explicit choice and goes back to the default output, which is "system"
  // on this server.
  EXPECT_EQ(app.invoke("set_output_device", R"({device: ""})"), "null");
  EXPECT_TRUE(hello_names_output(page, "system")) << app.running.process->account();
  EXPECT_EQ(app.record("audio_devices")["followsDefault"], true);

  // Here an engine runs, so the platform is the reason given. Without an engine the same commands
  // answer that it is not running.
  EXPECT_EQ(app.invoke("set_output_volume", "{level: 0.5}"), "rejected: The output volume is set on macOS only so far");
  EXPECT_EQ(app.invoke("set_output_muted", "{muted: true}"), "rejected: The output is muted on macOS only so far");
  expect_bridge_refusals(app);
  page.close();
  EXPECT_TRUE(app.running.process->running());
  app.running.process->end();
}

TEST(AppBridge, WithoutAnEngineTheCommandsAnswerTheirDefaults) {
  SKIP_WITHOUT_APP();
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port, which the acceptor then occupies. It is declared
  // before the program and so holds the port until the program is gone.
  boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  BridgedApp app(port);
  ASSERT_TRUE(app.ready());
  const std::string problem = "Another Orvalune engine already runs on this computer (port " + std::to_string(port) + ").";

  // Compared as text, which fixes the order of the fields and whether an absent value is null, ""
  // or 0. A new status field has to be added here as well as to status_keys.
  EXPECT_EQ(app.invoke("status"),
            R"({"running":false,"problem":")" + problem +
                R"(","outputDevice":"","driver":"","sampleRate":0,"bufferFrames":0,"midiInputs":[],"audioInput":null,)"
                R"("recording":false,"testingInput":false,"inputDevices":[],"preferredInput":null,"plugins":0,)"
                R"("keyboard":false,"keyboardProblem":null,"projectLanes":null,"lastNote":null,"noteCount":0})");
  const auto levels = app.record("levels");
  EXPECT_EQ(keys_of(levels), levels_keys);
  EXPECT_EQ(levels["peakLeft"], 0);
  EXPECT_EQ(levels["peakRight"], 0);
  EXPECT_EQ(levels["inputPeak"], 0);
  for (const char* list : {"jobs", "connections", "plugins"}) EXPECT_EQ(app.invoke(list), "[]") << list;
  EXPECT_EQ(app.invoke("rescan_midi"), "null");
  EXPECT_EQ(app.invoke("open_job", R"({id: "job-1", download: true})"), "null");
  const auto devices = app.record("audio_devices");
  EXPECT_EQ(keys_of(devices), devices_keys);
  // No private sound server is started here, so the devices listed are the machine's own and only
  // the type is checked.
  EXPECT_TRUE(devices["outputs"].is_array());
  EXPECT_TRUE(devices["inputs"].is_array());
  EXPECT_EQ(devices["output"], "");
  EXPECT_TRUE(devices["input"].is_null());
  // The arguments are all valid, so that each command gets past the bridge's checks and the
  // refusal comes from the missing engine.
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"set_input_device", R"({device: ""})"},
           {"test_input", "{on: true}"},
           {"set_output_device", R"({device: "system"})"},
           {"set_output_volume", "{level: 1}"},
           {"set_output_muted", "{muted: false}"}})
    EXPECT_EQ(app.invoke(command, arguments), not_running) << command;
  expect_bridge_refusals(app);
  EXPECT_EQ(app.invoke("open_site"), "null");
  EXPECT_TRUE(eventually([&] { return !app.opener.opened().empty(); }, patient));
  EXPECT_EQ(app.opener.opened(), std::vector<std::string>{"https://orvalune.com/dashboard"}) << "open_job opened nothing";
  // The page shows the problem in its header.
  EXPECT_TRUE(eventually([&] { return app.tools->text("document.getElementById('state-text').textContent") == problem; },
                         patient));
  app.running.process->end();
}

// The page may not be led away: a page of another origin would reach the commands.
TEST(AppBridge, TheStatusWindowStaysOnTheAppsOwnPages) {
  SKIP_WITHOUT_APP();
  BridgedApp app;
  ASSERT_TRUE(app.ready());
  const auto engine_address = "http://127.0.0.1:" + std::to_string(app.running.port) + "/";
  const auto navigation = app.tools->call("Page.navigate", {{"url", engine_address}});
  // DevTools puts errorText in its reply when a navigation fails. The checks after it show that
  // the window kept its page and that the bridge still answers there.
  EXPECT_TRUE(navigation.contains("errorText")) << navigation.dump();
  EXPECT_EQ(app.tools->text("location.href"), "orvalune://app/index.html");
  EXPECT_EQ(app.invoke("rescan_midi"), "null");
  EXPECT_EQ(app.tools->text("String(document.querySelectorAll('script:not([src])').length)"), "0")
      << "the page's policy admits no inline script";
  EXPECT_EQ(test_support::devtools_target(app.devtools_port, "http"), std::nullopt);
  app.running.process->end();
}

}  // namespace
