// The tray menu and its four engine lines: the texts from the engine's state (a table of cases,
// then a real engine with real pages), the items as they start, and what each item does, with
// the real autostart entry and the real engine's output restart.
#include "tray/status_lines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/served_engine.hpp"
#include "support/scoped_env.hpp"
#include "tray/autostart.hpp"
#include "tray/tray_menu.hpp"

namespace {

using native_engine::tray::LineSource;
using native_engine::tray::MenuItem;
using native_engine::tray::StatusLines;

// What the menu's items were set to, by id.
class RecordingMenu final : public native_engine::tray::TrayMenuPort {
public:
  // The map keeps the last text given for an id while order records every call, so a line written
  // twice or out of turn shows in order even when the final texts are right.
  void set_text(const std::string& id, const std::string& text) override {
    texts[id] = text;
    order.push_back(id);
  }
  // Reading marks with [] adds an id that was never set and gives false. The toggle test therefore
  // sees true first, so that its later false can only come from a second call.
  void set_checked(const std::string& id, bool checked) override { marks[id] = checked; }
  std::map<std::string, std::string> texts;
  std::vector<std::string> order;
  std::map<std::string, bool> marks;
};

// Zero takes the plural form as well; the number is put in front in either case.
TEST(TrayLines, PluralTakesTheSingularForOneOnly) {
  using native_engine::tray::plural;
  EXPECT_EQ(plural(0, "track", "tracks"), "0 tracks");
  EXPECT_EQ(plural(1, "track", "tracks"), "1 track");
  EXPECT_EQ(plural(2, "tab", "tabs"), "2 tabs");
}

TEST(TrayLines, TheLinesFromTheEngineState) {
  LineSource running;
  running.status.output_device = "Speakers";
  running.status.sample_rate = 44100;
  running.status.buffer_frames = 256;
  // Each call changes a fresh copy of running, so no case sees what an earlier one set. The change
  // must take its source by reference, or its edit is lost.
  const auto with = [&](auto change) {
    LineSource source = running;
    change(source);
    return native_engine::tray::status_lines(source);
  };
  const auto engine = [&](auto change) { return with(change).engine; };
  const auto pages = [&](std::vector<std::string> sites) {
    return with([&](LineSource& s) { s.sites = sites; }).pages;
  };

  // A project counts as present once project_lanes is set, even to 0. Only when it is left unset,
  // as two lines below, does the engine line say it is waiting.
  EXPECT_EQ(engine([](LineSource& s) { s.status.project_lanes = 1; }), "Engine running · project with 1 track");
  EXPECT_EQ(engine([](LineSource& s) { s.status.project_lanes = 0; }), "Engine running · project with 0 tracks");
  EXPECT_EQ(engine([](LineSource&) {}), "Engine running · waiting for Orvalune");
  // The rate is shown in whole kilohertz: 44100 gives 44 kHz, with no decimals.
  EXPECT_EQ(with([](LineSource&) {}).audio, "Audio: Speakers · 44 kHz · 256 frames");
  EXPECT_EQ(with([](LineSource& s) { s.status.sample_rate = 48000; s.status.buffer_frames = 128; }).audio,
            "Audio: Speakers · 48 kHz · 128 frames");
  EXPECT_EQ(with([](LineSource&) {}).midi, "MIDI: no devices");
  // The remark in brackets is part of the input's own name here; the line only joins the names
  // with a comma.
  EXPECT_EQ(with([](LineSource& s) { s.status.midi_inputs = {"Keys", "Pads (in use by another app)"}; }).midi,
            "MIDI: Keys, Pads (in use by another app)");

  // The number counts every page, while the names leave out a site only when it repeats the one
  // just before it. A, A, B gives 3 tabs and "A, B", but A, B, A keeps both A's because they are
  // not neighbours.
  EXPECT_EQ(pages({}), "Connected: no Orvalune tabs");
  EXPECT_EQ(pages({"A"}), "Connected: 1 tab · A");
  EXPECT_EQ(pages({"A", "A", "B"}), "Connected: 3 tabs · A, B");
  EXPECT_EQ(pages({"A", "B", "A"}), "Connected: 3 tabs · A, B, A");

  LineSource none;
  // A problem takes the place of the whole engine line. The other three lines are still made from
  // the empty state, so the audio line reads as starting.
  none.status.problem = "Another Orvalune engine already runs on this computer (port 47800).";
  EXPECT_EQ(native_engine::tray::status_lines(none),
            (StatusLines{"Another Orvalune engine already runs on this computer (port 47800).", "Audio: starting…",
                         "MIDI: no devices", "Connected: no Orvalune tabs"}));
}

TEST(TrayLines, WithoutAnEngineThePassShowsTheProblem) {
  native_engine::Guarded<std::optional<std::string>> problem(
      std::string("Another Orvalune engine already runs on this computer (port 47800)."));
  RecordingMenu menu;
  native_engine::tray::update_status_lines(nullptr, problem, menu);
  // One pass writes each of the four lines exactly once, in menu order, even with no engine to
  // ask.
  EXPECT_EQ(menu.order, (std::vector<std::string>{"engine", "audio", "midi", "pages"}));
  EXPECT_EQ(menu.texts["engine"], "Another Orvalune engine already runs on this computer (port 47800).");
  EXPECT_EQ(menu.texts["audio"], "Audio: starting…");
  EXPECT_EQ(menu.texts["midi"], "MIDI: no devices");
  EXPECT_EQ(menu.texts["pages"], "Connected: no Orvalune tabs");
}

// A real engine (no sound server, so no output opens) with three real pages of two sites.
TEST(TrayLines, ARealEngineWithPagesAndAProject) {
  test_support::EngineOptions options;
  options.dev_origins = "http://a.test\nhttp://b.test\n";
  test_support::ServedEngine engine(options);
  std::vector<std::unique_ptr<test_support::Page>> pages;
  for (const char* origin : {"http://a.test", "http://a.test", "http://b.test"}) {
    // The vector keeps the pages alive until the end of the test, so all three still exist when
    // the lines are made.
    pages.push_back(std::make_unique<test_support::Page>(engine.port(), test_support::PageHeaders{origin}));
    ASSERT_TRUE(pages.back()->open()) << origin;
    // Waiting for the hello means the engine has answered this page, not merely accepted its
    // connection, before the test goes on.
    ASSERT_TRUE(pages.back()->read_type("hello"));
  }
  // The lock is held only inside this block, so it is released before update_status_lines reads
  // the engine's state.
  if (auto document = engine.shared().project.document.lock()) {
    native_engine::project::ProjectSpec project;
    project.lanes.resize(1);
    **document = project;
  }
  native_engine::Guarded<std::optional<std::string>> problem;
  RecordingMenu menu;
  native_engine::tray::update_status_lines(&engine.shared(), problem, menu);
  EXPECT_EQ(menu.texts["engine"], "Engine running · project with 1 track");
  EXPECT_EQ(menu.texts["pages"], "Connected: 3 tabs · a.test, b.test");
  // The MIDI inputs depend on the computer that runs the test, so only the start of the line is
  // fixed.
  EXPECT_TRUE(menu.texts["midi"].starts_with("MIDI: ")) << menu.texts["midi"];
}

TEST(TrayMenu, TheItemsAsTheyStart) {
  const auto items = native_engine::tray::tray_menu("Orvalune Engine 0.7.8", true);
  std::vector<std::string> seen;
  // Each item is flattened to id, text and on or off. The check mark and the accelerator are not
  // in that string and are tested separately below.
  for (const auto& item : items)
    seen.push_back(item.kind == MenuItem::Kind::separator ? "---" : item.id + "|" + item.text + "|" +
                                                                      (item.enabled ? "on" : "off"));
  // The information lines start disabled with placeholder texts. "MIDI: none" differs from the
  // "MIDI: no devices" that a status pass writes later.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "name|Orvalune Engine 0.7.8|off", "engine|Orvalune Engine|off", "audio|Audio: starting…|off",
                      "midi|MIDI: none|off", "pages|Connected: none|off", "---", "open-site|Open orvalune.com|on",
                      "show-status|Show status…|on", "restart-audio|Restart audio|on", "at-login|Open at login|on",
                      "---", "quit|Quit Orvalune Engine|on"}));
  // Index 9 is at-login, counting from 0 with the first separator at 5. Adding or moving an item
  // above it shifts this index.
  EXPECT_EQ(items[9].kind, MenuItem::Kind::check);
  EXPECT_TRUE(items[9].checked);
  EXPECT_FALSE(native_engine::tray::tray_menu("T", false)[9].checked);
  EXPECT_EQ(items.back().accelerator, "CmdOrCtrl+Q");
}

// Counts what the handler asks for instead of doing it. The callbacks hold this object's address,
// so it must stay in place and outlive the handler; the tests declare it first.
struct Actions {
  int quits = 0, shows = 0;
  std::vector<std::string> opened;
  native_engine::tray::MenuActions actions() {
    return {[this] { ++quits; }, [this] { ++shows; }, [this](const std::string& url) { opened.push_back(url); }};
  }
};

TEST(TrayMenu, OpenAtLoginTogglesTheAutostartEntryAndShowsItsRealState) {
  test_support::TempUserFolders folders;
  native_engine::tray::Autostart autostart("com.orvalune.desktop", "/opt/Orvalune Engine/orvalune-app");
  RecordingMenu menu;
  Actions actions;
  native_engine::tray::TrayMenuHandler handler(nullptr, autostart, menu, actions.actions());
  // The file name is the whole id plus ".desktop", hence the doubled ending.
  const auto entry = folders.config() / "autostart" / "com.orvalune.desktop.desktop";

  handler.choose("at-login");
  EXPECT_TRUE(menu.marks["at-login"]);
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  std::ifstream in(entry);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(content.find("\nExec=\"/opt/Orvalune Engine/orvalune-app\"\n"), std::string::npos) << content;

  // Switching off removes the file rather than marking the entry as disabled.
  handler.choose("at-login");
  EXPECT_FALSE(menu.marks["at-login"]);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(TrayMenu, TheAutostartExecQuotesThePath) {
  using native_engine::tray::exec_value;
  EXPECT_EQ(exec_value("/usr/bin/orvalune-app").value(), R"("/usr/bin/orvalune-app")");
  EXPECT_EQ(exec_value("/home/a b/100%/$x\"y`z\\w").value(), R"("/home/a b/100%%/\\$x\\"y\\`z\\\\w")");
  // A line break would end the Exec value and begin another key in the entry, so no value is
  // returned.
  EXPECT_FALSE(exec_value("/tmp/a\nExec=evil").has_value());
}

// The facility as a script of answers: the first question fails, the switch and the second
// question answer as given.
class ScriptedLaunchAtLogin final : public native_engine::tray::LaunchAtLogin {
public:
  // Answers are used up from the front, and front() needs at least one left. Each case gives two
  // because choose asks once before the switch and once after it.
  std::vector<std::expected<bool, std::string>> answers;
  std::vector<bool> switched;
  std::expected<bool, std::string> is_on() override {
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  // Every switch is recorded and then fails, so the mark has to come from the second question, not
  // from what was requested.
  std::expected<void, std::string> set(bool on) override {
    switched.push_back(on);
    return std::unexpected("no");
  }
};

TEST(TrayMenu, OpenAtLoginWhileTheFacilityCannotAnswer) {
  const struct {
    // The switch goes to the opposite of the first answer, with a failed answer taken as off. The
    // mark follows the second answer, and a failure there leaves it unchecked: in the second case
    // it switches to true but the mark is false.
    std::expected<bool, std::string> first, second;
    bool switched_to, mark;
  } cases[] = {
      {std::unexpected("no"), true, true, true},
      {std::unexpected("no"), std::unexpected("no"), true, false},
      {true, true, false, true},  // a switch that failed: the mark shows what is
      {false, false, true, false},
  };
  for (const auto& c : cases) {
    ScriptedLaunchAtLogin facility;
    facility.answers = {c.first, c.second};
    RecordingMenu menu;
    Actions actions;
    native_engine::tray::TrayMenuHandler handler(nullptr, facility, menu, actions.actions());
    handler.choose("at-login");
    // Comparing the whole vector also proves that the switch was tried exactly once.
    EXPECT_EQ(facility.switched, std::vector<bool>{c.switched_to});
    EXPECT_EQ(menu.marks["at-login"], c.mark);
  }
}

TEST(TrayMenu, TheOtherItems) {
  native_engine::tray::Autostart autostart("com.orvalune.desktop", "/x");
  RecordingMenu menu;
  Actions actions;
  native_engine::tray::TrayMenuHandler handler(nullptr, autostart, menu, actions.actions());
  handler.choose("open-site");
  handler.choose("show-status");
  // Neither a disabled information line nor an unknown id does anything, as the exact counts below
  // confirm.
  handler.choose("name");
  handler.choose("nothing");
  // Capturing starts just before this one choice, so output from the earlier ones cannot affect
  // the check.
  testing::internal::CaptureStdout();
  handler.choose("restart-audio");  // no engine: nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(actions.opened, std::vector<std::string>{"https://orvalune.com/dashboard"});
  EXPECT_EQ(actions.shows, 1);
  EXPECT_EQ(actions.quits, 0);
  handler.choose("quit");
  EXPECT_EQ(actions.quits, 1);
}

TEST(TrayMenu, RestartAudioReopensTheOutputOfARealEngine) {
  test_support::TestEngine engine;
  native_engine::tray::Autostart autostart("com.orvalune.desktop", "/x");
  RecordingMenu menu;
  Actions actions;
  native_engine::tray::TrayMenuHandler handler(engine.shared_ptr(), autostart, menu, actions.actions());
  // The generation is read only once the engine has settled, so that a change from its start-up is
  // not taken for the restart's.
  ASSERT_TRUE(engine.settled());
  const auto generation = engine.shared().pages.hello_generation->load();
  testing::internal::CaptureStdout();
  handler.choose("restart-audio");
  // The capture ends as soon as choose returns, so the restart message must be printed during the
  // call itself; the reopening is awaited separately.
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[audio] asked to restart — opening the output again\n"), std::string::npos) << out;
  // The audio host served the request: it moves the hello generation after every one.
  EXPECT_TRUE(test_support::eventually([&] { return engine.shared().pages.hello_generation->load() > generation; }));
}

}  // namespace
