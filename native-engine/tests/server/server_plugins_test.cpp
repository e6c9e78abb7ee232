// A page's plug-in requests against the controls of the current player, and the plug-in states
// that setMix restores. No plug-in host runs here, so the control is a recording stand-in.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/read_record.hpp"
#include "support/engine_taps.hpp"
#include "support/test_engine.hpp"

namespace {

namespace plugins = native_engine::plugins;
using native_engine::protocol::ClientMessage;
using native_engine::protocol::ServerMessage;
using native_engine::server::Shared;
using native_engine::synth::Command;
using test_support::take_commands;
using test_support::TestEngine;

// Answers with fixed data and logs what it is given, so a test can compare the calls that reached
// the plug-in with the ones it expects.
class RecordingControl : public plugins::PluginControl {
public:
  // Default 0.5 and current value 0.25 differ on purpose: an encoder that mixed them up would fail
  // the JSON comparison below.
  std::vector<plugins::ParamInfo> params() override { return {{7, "Cutoff", 0, 1, 0.5f, 0.25f, "Hz"}}; }
  void set_param(std::uint32_t id, float value) override { set.emplace_back(id, value); }
  std::optional<std::vector<std::uint8_t>> state() override { return saved; }
  // The bytes are recorded before the refusal is decided, so a refused state still shows up in
  // `restored`.
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override {
    restored.emplace_back(bytes.begin(), bytes.end());
    if (refuse) return std::unexpected(std::string("the plug-in refuses this state"));
    return {};
  }
  std::optional<Size> embed_view(void*) override { return std::nullopt; }
  void release_view() override {}

  // Empty until a test fills it, which stands for a plug-in that has no state to give.
  std::optional<std::vector<std::uint8_t>> saved;
  bool refuse = false;
  std::vector<std::pair<std::uint32_t, float>> set;
  std::vector<std::vector<std::uint8_t>> restored;
};

// Swapping under the lock empties the queue in one step, so a second call returns only what was
// queued since. The lock is held by a temporary and is released at the end of the swap statement.
std::vector<ServerMessage> take_outbox(Shared& shared) {
  std::vector<ServerMessage> taken;
  taken.swap(**shared.pages.outbox.lock());
  return taken;
}

// The "[plugins]" lines of a log; the engine's other threads may log lines of their own meanwhile.
std::string plugin_lines(const std::string& log) {
  std::istringstream lines(log);
  std::string kept;
  // getline drops the line break and the loop adds one back, so an expected log must end in "\n"
  // even for its last line.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[plugins]")) kept += line + "\n";
  return kept;
}

}  // namespace

TEST(PluginRequests, UnknownKeysAreAnsweredAndNothingIsCalled) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  // No control is registered under this key. The error comes back in the return value, and the
  // outbox must stay empty.
  const std::string unknown = "No plugin lane:x in the project";
  EXPECT_EQ(shared.handle({ClientMessage::PluginParams{"lane:x"}}).error, unknown);
  EXPECT_EQ(shared.handle({ClientMessage::SetPluginParam{"lane:x", 1, 0.5f}}).error, unknown);
  EXPECT_EQ(shared.handle({ClientMessage::PluginState{"lane:x"}}).error, unknown);
  EXPECT_EQ(shared.handle({ClientMessage::OpenPluginWindow{"lane:x", "X"}}).error, unknown);
  EXPECT_TRUE(take_outbox(shared).empty());
}

TEST(PluginRequests, ParamsStatesAndWindowsOfAPlayersPlugin) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  auto control = std::make_shared<RecordingControl>();
  (**shared.project.controls.lock())["instrument:a"] = control;

  EXPECT_FALSE(shared.handle({ClientMessage::PluginParams{"instrument:a"}}).error);
  // 440 lies far outside the declared range of 0 to 1, so clamping or scaling on the way to the
  // control would be noticed.
  EXPECT_FALSE(shared.handle({ClientMessage::SetPluginParam{"instrument:a", 7, 440.0f}}).error);
  EXPECT_EQ(control->set, (std::vector<std::pair<std::uint32_t, float>>{{7, 440.0f}})) << "the plain value as sent";
  EXPECT_EQ(shared.handle({ClientMessage::PluginState{"instrument:a"}}).error, "The plugin has no state to give");
  // The single byte 0x07 is 000001 11 padded to 110000, which base64 writes as "Bw==".
  control->saved = std::vector<std::uint8_t>{0x07};
  EXPECT_FALSE(shared.handle({ClientMessage::PluginState{"instrument:a"}}).error);
  EXPECT_EQ((**shared.project.plugin_states.lock())["instrument:a"], "Bw==");
  control->saved.reset();
  shared.handle({ClientMessage::PluginState{"instrument:a"}});
  EXPECT_EQ((**shared.project.plugin_states.lock())["instrument:a"], "Bw==") << "kept when the plug-in gives none";

  // Answers go to every page through the next publish tick, not to the sender.
  const auto queued = take_outbox(shared);
  // Five requests were handled, but only the parameter list and the one successful state request
  // queue a message; setting a parameter and asking for an absent state queue none.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(native_engine::server::json(queued[0]),
            R"({"type":"pluginParams","key":"instrument:a","params":[{"id":7,"name":"Cutoff","min":0,"max":1,"default":0.5,"value":0.25,"unit":"Hz"}]})");
  EXPECT_EQ(native_engine::server::json(queued[1]), R"({"type":"pluginState","key":"instrument:a","state":"Bw=="})");

  // No opener is installed yet, so the request is refused; the same request succeeds once one is
  // set below.
  EXPECT_EQ(shared.handle({ClientMessage::OpenPluginWindow{"instrument:a", "Lead"}}).error,
            "Plugin windows open in the Orvalune app");
  std::vector<std::string> opened;
  **shared.window_opener.lock() = [&](std::shared_ptr<plugins::PluginControl> shown, std::string title) {
    EXPECT_EQ(shown, control);
    opened.push_back(title);
  };
  EXPECT_FALSE(shared.handle({ClientMessage::OpenPluginWindow{"instrument:a", "Lead"}}).error);
  EXPECT_EQ(opened, std::vector<std::string>{"Lead"});
  // A broken lock has to come back as an error to the sender, even though an opener was installed.
  shared.window_opener.mark_broken();
  EXPECT_EQ(shared.handle({ClientMessage::OpenPluginWindow{"instrument:a", "Lead"}}).error, "The engine is not running");

  // Read just before the scan, so that the check measures this one request and not earlier
  // movement of the counter.
  const auto hello_before = shared.pages.hello_generation->load();
  shared.plugins.mark_broken();
  EXPECT_FALSE(shared.handle({ClientMessage::ScanPlugins{}}).error);
  EXPECT_EQ(shared.pages.hello_generation->load(), hello_before + 1);
}

TEST(SetMix, APluginInsertGetsAStateOnlyWhenItIsNew) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  **shared.project.document.lock() = test_support::read_ok<native_engine::project::ProjectSpec>(
      R"({"lanes": [{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false, "inserts": [
          {"id": "p", "type": "native", "enabled": true, "pluginId": "clap:x", "pluginState": "AQ=="}]}]})");
  auto control = std::make_shared<RecordingControl>();
  (**shared.project.controls.lock())["p"] = control;
  (**shared.project.plugin_states.lock())["p"] = "AQ==";
  // Gain, pan, mute and solo repeat the stored lane, and the insert keeps its id, type and plug-in
  // id. Only the state and the enabled flag can differ, so no rebuild is due.
  const auto mix_with = [](std::string state, bool enabled) {
    native_engine::effects::InsertSpec insert{"p", "native", enabled, {}, {}, "clap:x", std::move(state)};
    return ClientMessage{ClientMessage::SetMix{{{"a", 1, 0, false, false, {}, {insert}}}, {}, 1.0f, {}}};
  };
  // The cases share one control and one cached state, so their order matters. "AQ==" is already
  // cached and is not restored again; "Ag==" decodes to 0x02 and is. "Aw==" is refused, yet it
  // replaces the cache. The lone "A" carries 6 bits, too few for a byte, so the plug-in is not
  // called and "Aw==" stays.
  struct Case {
    const char* what;
    std::string state;
    bool refuse;
    std::vector<std::vector<std::uint8_t>> restored;
    std::string cached;
    std::string log;
  } cases[] = {
      {"the cached state", "AQ==", false, {}, "AQ==", ""},
      {"a new state", "Ag==", false, {{0x02}}, "Ag==", ""},
      {"a refused state", "Aw==", true, {{0x03}}, "Aw==", "[plugins] the plug-in refuses this state\n"},
      {"a state that is no base64", "A", false, {}, "Aw==", ""},
  };
  bool enabled = false;  // each case changes the record, so that it is applied
  for (const auto& c : cases) {
    control->restored.clear();
    control->refuse = c.refuse;
    // Capturing covers the handle call alone and must end before the next pass, because googletest
    // allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const auto handled = shared.handle(mix_with(c.state, enabled));
    EXPECT_EQ(plugin_lines(testing::internal::GetCapturedStderr()), c.log) << c.what;
    EXPECT_FALSE(handled.error) << c.what;
    EXPECT_FALSE(handled.rebuild) << c.what;
    EXPECT_EQ(control->restored, c.restored) << c.what;
    EXPECT_EQ((**shared.project.plugin_states.lock())["p"], c.cached) << c.what;
    const auto commands = take_commands(shared);
    // The master volume comes first and the insert second; a third command would mean that the
    // unchanged lane mix was sent too. The assertion also guards the index below.
    ASSERT_EQ(commands.size(), 2u) << c.what;
    EXPECT_EQ(std::get<Command::SetInsert>(commands[1].kind).settings.enabled, enabled) << c.what;
    enabled = !enabled;
  }
}
