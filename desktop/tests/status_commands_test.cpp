// The status window's commands as the bridge runs them: by name, with their arguments as JSON,
// without an engine and with a real one (its pages talking over a real WebSocket), and the
// bridge's own refusals.
#include "command_dispatch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "input/input.hpp"
#include "jobs/jobs.hpp"
#include "record_keys.hpp"
#include "support/served_engine.hpp"
#include "url_opener.hpp"
#include "wire/plugin_records.hpp"

namespace {

using orvalune_app::AppState;
using orvalune_app::Commands;
using test_support::connection_keys;
using test_support::devices_keys;
using test_support::eventually;
using test_support::keys_of;
using test_support::status_keys;

const std::string taken_port = "Another Orvalune engine already runs on this computer (port 47800).";
const std::string not_running = "The engine is not running";

// The commands over one state, with the addresses handed to the system's opener kept.
struct Bridge {
  // The callback captures `this`, so a Bridge has to stay where it was built: a moved or copied
  // one would still write into the old object's list.
  explicit Bridge(std::shared_ptr<AppState> state)
      : commands(std::move(state), [this](const std::string& address) { opened.push_back(address); }) {}
  // Declared before `commands`, so the list exists before the callback that fills it and is
  // destroyed after it.
  std::vector<std::string> opened;
  Commands commands;

  // The answer's JSON, or "rejected: {text}".
  std::string call(const std::string& name, const std::string& arguments = "{}") {
    // A success carries JSON text and a refusal carries plain text. The prefix lets one string
    // comparison check both which of the two came back and what it said.
    auto answer = orvalune_app::run_command(commands, name, arguments);
    return answer ? *answer : "rejected: " + answer.error();
  }
  // For commands that must succeed: "rejected: …" is not JSON, so the parse throws and the test
  // fails. The ordered type keeps the keys in the order the answer has them, where plain `json`
  // would sort them.
  nlohmann::ordered_json record(const std::string& name, const std::string& arguments = "{}") {
    return nlohmann::ordered_json::parse(call(name, arguments));
  }
};

// `engine` stays unset and only the problem's text is filled in. The first star opens what
// `lock()` gave, the second reaches the guarded string; the guard is a temporary, so the lock is
// given back at the end of that statement.
std::shared_ptr<AppState> without_engine() {
  auto state = std::make_shared<AppState>();
  **state->problem.lock() = taken_port;
  return state;
}

// The problem's text is left at its default here, which `status` reports as null.
std::shared_ptr<AppState> with_engine(test_support::TestEngine& engine) {
  auto state = std::make_shared<AppState>();
  state->engine = engine.shared_ptr();
  return state;
}

// The system's devices as `audio_devices` lists them: no kinds on this platform.
nlohmann::ordered_json devices_json(const std::vector<std::string>& names) {
  // Starts as an array because a default JSON value is null: with no devices the expected list
  // must be [] to equal the command's answer.
  auto list = nlohmann::ordered_json::array();
  // The library reads a braced list of pairs that each begin with a string as an object, so
  // "Speakers" becomes {"name":"Speakers","kind":""}.
  for (const auto& name : names) list.push_back({{"name", name}, {"kind", ""}});
  return list;
}

// The whole list is compared, so the order counts as well as the names; a new command has to be
// added here at its own place.
TEST(StatusCommands, ThereAreTheFourteen) {
  EXPECT_EQ(orvalune_app::command_names(),
            (std::vector<std::string_view>{"status", "levels", "jobs", "connections", "plugins", "set_input_device",
                                           "test_input", "rescan_midi", "open_job", "open_site", "audio_devices",
                                           "set_output_device", "set_output_volume", "set_output_muted"}));
}

// Three kinds of answer: reading commands give empty values, `rescan_midi` and `open_job` give
// null though there is nothing to act on, and commands that would change the engine are rejected.
// The answers are compared as text, so key order and number format (0, not 0.0) are part of what
// is checked.
TEST(StatusCommands, WithoutAnEngineEachCommandAnswersItsDefault) {
  Bridge bridge(without_engine());
  const struct {
    std::string name, arguments, answer;
  } cases[] = {
      {"status", "{}",
       R"({"running":false,"problem":")" + taken_port +
           R"(","outputDevice":"","driver":"","sampleRate":0,"bufferFrames":0,"midiInputs":[],"audioInput":null,)"
           R"("recording":false,"testingInput":false,"inputDevices":[],"preferredInput":null,"plugins":0,)"
           R"("keyboard":false,"keyboardProblem":null,"projectLanes":null,"lastNote":null,"noteCount":0})"},
      {"levels", "{}", R"({"peakLeft":0,"peakRight":0,"bands":[],"inputPeak":0})"},
      {"jobs", "{}", "[]"},
      {"connections", "{}", "[]"},
      {"plugins", "{}", "[]"},
      {"rescan_midi", "{}", "null"},
      {"open_job", R"({"id":"job-1","download":true})", "null"},
      {"set_input_device", R"({"device":""})", "rejected: " + not_running},
      {"test_input", R"({"on":true})", "rejected: " + not_running},
      {"set_output_device", R"({"device":"Speakers"})", "rejected: " + not_running},
      {"set_output_volume", R"({"level":0.5})", "rejected: " + not_running},
      {"set_output_muted", R"({"muted":true})", "rejected: " + not_running},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge.call(c.name, c.arguments), c.answer) << c.name;
  // `front()` on an empty list would be undefined, but gtest evaluates the streamed message only
  // when the expectation has failed, and then the list has an entry.
  EXPECT_TRUE(bridge.opened.empty()) << "open_job opened " << bridge.opened.front();

  // The system's devices are listed all the same.
  const auto devices = bridge.record("audio_devices");
  EXPECT_EQ(keys_of(devices), devices_keys);
  // The expected names are asked of the system while the test runs, so it does not depend on which
  // devices the machine has.
  EXPECT_EQ(devices["outputs"], devices_json(native_engine::audio::output_device_names()));
  EXPECT_EQ(devices["inputs"], devices_json(native_engine::input::input_device_names()));
  // Two kinds of "nothing" appear here: the output's name is an empty string, while the input,
  // volume and mute state are null.
  EXPECT_EQ(devices["output"], "");
  EXPECT_TRUE(devices["input"].is_null());
  EXPECT_TRUE(devices["volume"].is_null());
  EXPECT_TRUE(devices["muted"].is_null());
  EXPECT_EQ(devices["systemWide"], false);

  EXPECT_EQ(bridge.call("open_site"), "null");
  // Compares the whole list, so `open_site` must have opened exactly one address and the commands
  // before it none.
  EXPECT_EQ(bridge.opened, std::vector<std::string>{"https://orvalune.com/dashboard"});
}

// Names match by exact case, and an unknown name is quoted back cut to 64 characters with an
// ellipsis, so 100 x's come back as 64. Arguments must be a JSON object even for a command that
// takes none, which is why "null" is refused for `status`.
TEST(StatusCommands, TheBridgeRefusesWhatIsNoCommandAndArgumentsThatDoNotFit) {
  // Without an engine, so that a command that ran would answer the engine's text instead.
  Bridge bridge(without_engine());
  const std::string refused = "rejected: The command ";
  // Values are not converted: 7 is no string, 1 is no boolean, and null does not count as a
  // missing field but as a wrong type. Each refusal names the command and then the reason.
  const struct {
    std::string name, arguments, answer;
  } cases[] = {
      {"nope", "{}", R"(rejected: There is no command "nope")"},
      {"Status", "{}", R"(rejected: There is no command "Status")"},
      {"", "{}", R"(rejected: There is no command "")"},
      {std::string(100, 'x'), "{}", R"(rejected: There is no command ")" + std::string(64, 'x') + "…\""},
      {"set_input_device", "{}", refused + R"("set_input_device" was not run: missing field `device`)"},
      {"set_input_device", R"({"device":null})",
       refused + R"("set_input_device" was not run: invalid type: null, expected a string)"},
      {"set_output_device", R"({"device":7})",
       refused + R"("set_output_device" was not run: invalid type: integer `7`, expected a string)"},
      {"test_input", R"({"on":"yes"})",
       refused + R"("test_input" was not run: invalid type: string "yes", expected a boolean)"},
      {"open_job", R"({"id":"a"})", refused + R"("open_job" was not run: missing field `download`)"},
      {"set_output_volume", R"({"level":"loud"})",
       refused + R"("set_output_volume" was not run: invalid type: string "loud", expected f32)"},
      {"set_output_muted", R"({"muted":1})",
       refused + R"("set_output_muted" was not run: invalid type: integer `1`, expected a boolean)"},
      {"test_input", R"([true])", refused + R"("test_input" was not run: its arguments are not an object)"},
      {"status", "null", refused + R"("status" was not run: its arguments are not an object)"},
      {"status", "{", refused + R"("status" was not run: EOF while parsing an object at line 1 column 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge.call(c.name, c.arguments), c.answer) << c.name << " " << c.arguments;

  // Keys it does not know are passed over, as everywhere the engine reads JSON.
  EXPECT_EQ(bridge.call("levels", R"({"extra":1})"), R"({"peakLeft":0,"peakRight":0,"bands":[],"inputPeak":0})");
  // `bridge_reply` puts the command's JSON under "answer" as it is, not as a quoted string, and a
  // refusal's text under "error". The "rejected: " prefix belongs to `Bridge::call` and does not
  // appear here.
  EXPECT_EQ(orvalune_app::bridge_reply(bridge.commands, "rescan_midi", "{}"), R"({"answer":null})");
  EXPECT_EQ(orvalune_app::bridge_reply(bridge.commands, "test_input", R"({"on":false})"),
            R"({"error":"The engine is not running"})");
  EXPECT_EQ(orvalune_app::bridge_reply(bridge.commands, "jobs", "{}"), R"({"answer":[]})");
}

// A real engine served on a port of its own, with no sound server: no output opens.
TEST(StatusCommands, WithARealEngineTheStatusFollowsItsPagesAndProject) {
  test_support::ServedEngine engine(test_support::local_dev());
  ASSERT_TRUE(engine.settled());
  Bridge bridge(with_engine(engine));

  // A parsed copy of one answer, not a live view; it has to be fetched again after each change.
  auto status = bridge.record("status");
  EXPECT_EQ(keys_of(status), status_keys);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["problem"].is_null());
  EXPECT_TRUE(status["lastNote"].is_null());
  EXPECT_TRUE(status["projectLanes"].is_null());
  EXPECT_EQ(status["noteCount"], 0);

  test_support::Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":60,"velocity":100})"));
  // The note travels over a socket and is handled outside this thread, so the count is polled
  // until it shows; reading it once could come too early.
  ASSERT_TRUE(eventually([&] { return bridge.record("status")["noteCount"] == 1; }));
  status = bridge.record("status");
  // Pitch 60 is written C4: 60 / 12 − 1 gives octave 4, and remainder 0 gives C. The middle part
  // is the velocity as the page sent it.
  EXPECT_EQ(status["lastNote"], "C4 · 100 · Orvalune");
  EXPECT_EQ(keys_of(status), status_keys);

  // The guard lives only as long as this `if`, so the document is unlocked again before `status`
  // reads it. If the lock failed, nothing would be written and the lane count below would not be
  // 2.
  if (auto document = engine.shared().project.document.lock()) {
    native_engine::project::ProjectSpec project;
    project.lanes.resize(2);
    **document = project;
  }
  EXPECT_EQ(bridge.record("status")["projectLanes"], 2);

  const auto pages = bridge.record("connections");
  // Asserted, not just expected: indexing a const JSON array past its end is undefined, so the
  // test has to stop here if the page is not listed.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(keys_of(pages[0]), connection_keys);
  EXPECT_EQ(pages[0]["site"], "localhost:5173");

  // The list is written straight into the engine's state, so no plugin has to be installed. The
  // five strings are id, name, vendor, kind and format, in that order.
  if (auto plugins = engine.shared().plugins.lock())
    **plugins = {{"vst3:1", "Organ", "Maker", "instrument", "vst3"}};
  EXPECT_EQ(bridge.call("plugins"), R"([{"id":"vst3:1","name":"Organ","vendor":"Maker","kind":"instrument","format":"vst3"}])");
  EXPECT_EQ(bridge.record("status")["plugins"], 1);
  // The answer is null with or without an engine, so it does not tell whether a scan took place.
  EXPECT_EQ(bridge.call("rescan_midi"), "null");
}

TEST(StatusCommands, LevelsCopyTheLastLevelsAndTakeTheInputPeakByExchange) {
  test_support::TestEngine engine;
  auto state = with_engine(engine);
  Bridge bridge(state);
  **state->last_levels.lock() = {{0.25f, 0.5f}, 0.1f, 0.2f};
  // The cell is an atomic 32-bit integer holding a float's bits. `bit_cast` keeps them, so 0.75f
  // is stored as 0x3f400000; a plain conversion would store 0.
  engine.shared().recorder.input->shell_peak->store(std::bit_cast<std::uint32_t>(0.75f));
  // The values must be printed as floats in their shortest form: 0.1f widened to a double would
  // come out as 0.10000000149011612.
  EXPECT_EQ(bridge.call("levels"), R"({"peakLeft":0.1,"peakRight":0.2,"bands":[0.25,0.5],"inputPeak":0.75})");
  EXPECT_EQ(bridge.call("levels"), R"({"peakLeft":0.1,"peakRight":0.2,"bands":[0.25,0.5],"inputPeak":0})")
      << "the input peak was taken by the first call; the output peaks stay until the tray stores new ones";
  // The engine's `publish` has a cell of its own, which the command leaves alone.
  engine.shared().recorder.input->stats_peak->store(std::bit_cast<std::uint32_t>(0.5f));
  (void)bridge.call("levels");
  EXPECT_EQ(std::bit_cast<float>(engine.shared().recorder.input->stats_peak->load()), 0.5f);
}

TEST(StatusCommands, TheChangingCommandsReachTheEngine) {
  test_support::TestEngine engine;
  ASSERT_TRUE(engine.settled());
  Bridge bridge(with_engine(engine));

  // The answer is only null, so the effect is read back through two other commands, which must
  // agree on the name.
  EXPECT_EQ(bridge.call("set_input_device", R"({"device":"Line In"})"), "null");
  EXPECT_EQ(bridge.record("status")["preferredInput"], "Line In");
  EXPECT_EQ(bridge.record("audio_devices")["input"], "Line In");
  EXPECT_EQ(bridge.call("set_input_device", R"({"device":""})"), "null");
  EXPECT_TRUE(bridge.record("status")["preferredInput"].is_null()) << "the system default";

  EXPECT_EQ(bridge.call("test_input", R"({"on":true})"), "null");
  EXPECT_EQ(bridge.record("status")["testingInput"], true);
  EXPECT_EQ(bridge.call("test_input", R"({"on":false})"), "null");
  EXPECT_EQ(bridge.record("status")["testingInput"], false);

  // The host serves the requests in the order they were sent, the input test's among them. Each
  // device is asked for once the one before was served: output requests waiting together are
  // served as their newest.
  const auto served = engine.requests_served().size();
  using Open = native_engine::audio::HostRequest::OpenOutput;
  std::vector<Open> outputs;
  // Waits until at least `count` output requests have been served since `served` was taken, and
  // leaves them in `outputs` for the checks below.
  const auto outputs_served = [&](std::size_t count) {
    return eventually([&] {
      // `eventually` may run this more than once, and each run collects from the same starting
      // point; without the clear, one request would be counted again on every try.
      outputs.clear();
      const auto requests = engine.requests_served();
      // The `min` keeps the start within the list, since an iterator moved past the end would be
      // undefined. `requests` is a copy, so what the host serves meanwhile cannot disturb the
      // loop.
      for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(std::min(served, requests.size()));
           request != requests.end(); ++request)
        if (const auto* open = std::get_if<Open>(&request->kind)) outputs.push_back(*open);
      return outputs.size() >= count;
    });
  };
  EXPECT_EQ(bridge.call("set_output_device", R"({"device":"Headphones"})"), "null");
  ASSERT_TRUE(outputs_served(1));
  EXPECT_EQ(bridge.call("set_output_device", R"({"device":""})"), "null");
  ASSERT_TRUE(outputs_served(2));
  EXPECT_EQ(outputs[0].device, "Headphones");
  EXPECT_GE(outputs[0].frames, 32u);
  // The empty name from the page must arrive as no device at all, not as a device called "".
  EXPECT_EQ(outputs[1].device, std::nullopt) << "the system default";

  // With an engine the refusal names the platform; without one the same command says the engine is
  // not running. Unmuting is refused just like muting.
  EXPECT_EQ(bridge.call("set_output_volume", R"({"level":0.5})"), "rejected: The output volume is set on macOS only so far");
  EXPECT_EQ(bridge.call("set_output_muted", R"({"muted":true})"), "rejected: The output is muted on macOS only so far");
  EXPECT_EQ(bridge.call("set_output_muted", R"({"muted":false})"), "rejected: The output is muted on macOS only so far");
}

TEST(StatusCommands, OpenJobOpensTheRowsLinkOrDownloadAndNothingElse) {
  test_support::TestEngine engine;
  Bridge bridge(with_engine(engine));
  auto& board = engine.shared().jobs;
  native_engine::jobs::JobTicket linked;
  linked.id = "job-1";
  linked.kind = "mix";
  board.start(linked);
  board.end("job-1", {native_engine::jobs::JobOutcome::Done{}});
  board.link("job-1", "https://orvalune.com/~/items/1", "https://files.orvalune.com/1.wav");
  // Copied for its kind; only the id differs. This job gets a link but no download address.
  native_engine::jobs::JobTicket bare = linked;
  bare.id = "job-2";
  board.start(bare);
  board.end("job-2", {native_engine::jobs::JobOutcome::Done{}});
  board.link("job-2", "https://orvalune.com/~/items/2", std::nullopt);

  // Of the five calls only the first two may open something. "job-2" has no download and must not
  // fall back to its link, "job-3" does not exist, and "JOB-1" differs in case.
  for (const auto& [id, download] : std::vector<std::pair<std::string, bool>>{
           {"job-1", false}, {"job-1", true}, {"job-2", true}, {"job-3", false}, {"JOB-1", false}}) {
    // The answer is null in all five cases, so only the list of opened addresses tells them apart.
    EXPECT_EQ(bridge.call("open_job", nlohmann::json{{"id", id}, {"download", download}}.dump()), "null");
  }
  EXPECT_EQ(bridge.opened, (std::vector<std::string>{"https://orvalune.com/~/items/1", "https://files.orvalune.com/1.wav"}));
  EXPECT_EQ(bridge.call("jobs"), native_engine::jobs::rows_json(board.list()));
}

// A lock marked broken must cost only the values behind it: the answers keep all their keys and
// give the same defaults as without an engine.
TEST(StatusCommands, BrokenLocksGiveTheirDefaults) {
  test_support::TestEngine engine;
  ASSERT_TRUE(engine.settled());
  auto state = with_engine(engine);
  Bridge bridge(state);
  auto& shared = engine.shared();
  shared.audio.info->mark_broken();
  shared.recorder.input->preferred.mark_broken();
  shared.recorder.input->devices.mark_broken();
  shared.plugins.mark_broken();
  shared.last_note.mark_broken();
  state->last_levels.mark_broken();
  // The note count is an atomic outside those locks, so it still reads 3 while the last note
  // itself is null.
  shared.notes_seen.store(3);

  const auto status = bridge.record("status");
  EXPECT_EQ(keys_of(status), status_keys);
  EXPECT_EQ(status["outputDevice"], "");
  EXPECT_EQ(status["driver"], "");
  EXPECT_EQ(status["sampleRate"], 0);
  EXPECT_EQ(status["bufferFrames"], 0);
  EXPECT_EQ(status["inputDevices"], nlohmann::ordered_json::array());
  EXPECT_TRUE(status["preferredInput"].is_null());
  EXPECT_EQ(status["plugins"], 0);
  EXPECT_TRUE(status["lastNote"].is_null());
  EXPECT_EQ(status["noteCount"], 3);
  EXPECT_EQ(bridge.call("levels"), R"({"peakLeft":0,"peakRight":0,"bands":[],"inputPeak":0})");
  EXPECT_EQ(bridge.call("plugins"), "[]");
  EXPECT_EQ(bridge.record("audio_devices")["output"], "");
  EXPECT_TRUE(bridge.record("audio_devices")["input"].is_null());
  // The state still holds its engine, yet with these locks broken the command answers as if there
  // were none, not with the macOS text it gives when they are whole.
  EXPECT_EQ(bridge.call("set_output_volume", R"({"level":1})"), "rejected: " + not_running);
  EXPECT_EQ(bridge.call("set_output_muted", R"({"muted":true})"), "rejected: " + not_running);
}

TEST(UrlOpener, HandsOnlyWebAddressesToTheDesktop) {
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "orvalune://app/index.html",
                              "ftp://host/file", "https://", "smb://host/share", "", "not an address"})
    EXPECT_FALSE(orvalune_app::open_url(address)) << address;
}

}  // namespace
