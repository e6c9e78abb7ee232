/*
 * Checks the engine's server from two sides. Tests with a TestEngine call the shared state
 * directly and look at its settings, queues and hello text, while tests with a ServedEngine open
 * pages on its port and compare the messages that come back. Several locks can be marked broken,
 * and each user of such a lock must then fall back to a default, drop the message or give an error
 * text. Where a test must know that earlier requests of a page were handled, it sends an unknown
 * preset name last and waits for the refusal, since messages of one page are handled in order.
 * Tests that count commands rely on nothing else taking them from the ring meanwhile.
 */
#include "server/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/scoped_env.hpp"
#include "server/admission.hpp"
#include "server/connections.hpp"
#include "server/server_tasks.hpp"
#include "support/engine_taps.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace server = native_engine::server;
using test_support::ScopedEnv;
using test_support::TempUserFolders;

namespace {

// A project of plain lanes with these ids.
native_engine::project::ProjectSpec lanes_named(std::initializer_list<const char*> ids) {
  native_engine::project::ProjectSpec project;
  // emplace_back() returns the new lane, so only its id is set here and everything else keeps the
  // defaults of a lane.
  for (const char* id : ids) project.lanes.emplace_back().id = id;
  return project;
}

}  // namespace

// The accepted range is 16 to 4096 with both ends included, and a number outside it is ignored,
// not moved to the nearest limit: 15 and 4097 give nothing. A plus sign and a line end are
// tolerated, while a minus sign, words and an empty file count as no preference.
TEST(Preferences, BufferFrames) {
  TempUserFolders folders;
  // No file has been written yet, so this is the answer of a first run.
  EXPECT_EQ(server::load_preferred_frames(), std::nullopt);
  struct Case {
    const char* content;
    std::optional<std::uint32_t> frames;
  } cases[] = {{"256\n", 256}, {"+512", 512}, {"16", 16},          {"4096", 4096},         {"15", std::nullopt},
               {"4097", std::nullopt}, {"-16", std::nullopt}, {"many", std::nullopt}, {"", std::nullopt},
               {"99999999999", std::nullopt}};
  // Each case overwrites the same file, so the value must be read from disk on every call; a
  // remembered one would fail from the second case on.
  for (const auto& c : cases) {
    folders.write_preference("buffer-frames", c.content);
    EXPECT_EQ(server::load_preferred_frames(), c.frames) << c.content;
  }
}

// The choice is on only when the file holds 1 once the white space around it is dropped. The case
// "11" shows that the whole content is compared and not just its first character, and a missing
// file means off.
TEST(Preferences, ExclusiveOutput) {
  TempUserFolders folders;
  EXPECT_FALSE(server::load_exclusive_output());
  struct Case {
    const char* content;
    bool on;
  } cases[] = {{"1", true}, {"1\n", true}, {" 1 ", true}, {"0", false}, {"yes", false}, {"11", false}};
  for (const auto& c : cases) {
    folders.write_preference("exclusive-output", c.content);
    EXPECT_EQ(server::load_exclusive_output(), c.on) << c.content;
  }
}

TEST(Preferences, PreferredInput) {
  TempUserFolders folders;
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  // A name made only of spaces counts as no choice, so it cannot be taken for a device with an
  // empty name.
  folders.write_preference("input-device", "   ");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  // The spaces at both ends and the line end are dropped, but the space inside the name stays.
  folders.write_preference("input-device", " USB Mic \n");
  EXPECT_EQ(server::load_preferred_input(), "USB Mic");
  // The byte FF cannot occur in UTF-8, so this content is not valid text. The whole preference is
  // then ignored instead of being shortened to "Mic".
  folders.write_preference("input-device", "Mic \xFF");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
}

TEST(Preferences, WritersMakeTheFolderAndWriteNoLineEnd) {
  TempUserFolders folders;
  server::save_preferred_frames(128);
  server::save_exclusive_output(true);
  server::save_preferred_input("Line In");
  // Opened as binary and read byte by byte, so that a line end or space added by a writer would
  // show up in the comparison.
  auto read = [&](const char* name) {
    std::ifstream in(folders.config() / "Orvalune" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read("buffer-frames"), "128");
  EXPECT_EQ(read("exclusive-output"), "1");
  EXPECT_EQ(read("input-device"), "Line In");
  // The round trip: what the writer leaves in the file is something the loader accepts.
  EXPECT_EQ(server::load_preferred_frames(), 128u);
  // Turning the choice off writes a 0 over the 1 and leaves the file in place.
  server::save_exclusive_output(false);
  EXPECT_EQ(read("exclusive-output"), "0");
}

TEST(Preferences, NoConfigurationFolderMeansNoPlace) {
  // Both variables have to be unset, because configuration folders are commonly looked for under
  // HOME when XDG_CONFIG_HOME is missing.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(server::preferred_frames_file(), std::nullopt);
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  server::save_preferred_frames(64);  // writes nothing, fails nothing
}

// ---- the hello snapshot ----

namespace {

using test_support::TestEngine;
namespace protocol = native_engine::protocol;

// The complete hello of an engine that has opened no output and loaded nothing. It is compared
// character by character, so a new field, another order of fields, a changed default or an added
// preset has to be entered here too. Three tests lean on it: the fresh engine, the one whose locks
// are all broken, and the first message a served page reads.
const std::string fresh_hello =
    R"({"type":"hello","version":"0.1.0","sampleRate":0,"bufferFrames":0,"bufferRange":null,"outputDevice":"",)"
    R"("outputDevices":[],"driver":"","exclusiveOutput":false,"midiInputs":[],"midiBusy":[],"midiWaiting":[],)"
    R"("presets":[{"name":"keys","label":"Keys"},{"name":"pad","label":"Pad"},{"name":"bass","label":"Bass"},)"
    R"({"name":"lead","label":"Lead"},{"name":"pluck","label":"Pluck"},{"name":"bell","label":"Bell"}],)"
    R"("preset":"keys","volume":0.8,"midiThrough":true,"instrument":{"kind":"synth","preset":"keys"},)"
    R"("soundFont":{"state":"missing"},"media":{"ready":[],"loading":0,"failed":[]},"project":null,"input":null,)"
    R"("inputDevices":[],"virtualMidi":{"state":"off"},"plugins":[],"jobs":["mix","page-mix","stems","render"]})";

}  // namespace

TEST(Hello, FirstHelloOfAFreshEngine) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  EXPECT_EQ(server::json(started.shared().hello()), fresh_hello);
}

// Puts a value of its own into each part of the state and looks for it in the text. The preset is
// an index counted from 0 in the list of presets, so 3 is "lead" after keys, pad and bass. With gm
// set as well, "instrument" shows the gm program and bank while "preset" still names lead. The
// quotes in the sound font's message must come out escaped.
TEST(Hello, ShowsWhatTheEngineHolds) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  **shared.audio.info->lock() = {"Speakers", {"Speakers", "Headphones"}, "WASAPI", std::pair{32u, 2048u}, 44100, 128};
  (*shared.settings.lock())->gm = std::pair<std::uint8_t, std::uint16_t>{0, 128};
  (*shared.settings.lock())->preset = 3;
  (*shared.settings.lock())->soundfont = {protocol::SoundFontInfo::Failed{"bad \"bank\""}};
  // The exclusive choice goes into the file and not into the shared state, because hello takes it
  // from there.
  started.folders().write_preference("exclusive-output", "1");
  **shared.midi_inputs->lock() = {"Keystation"};
  **shared.project.document.lock() = lanes_named({"a", "b", "c"});
  // The number of missing items is kept beside the document, not in it; hello joins the two as 3
  // lanes with 2 missing.
  shared.project.missing = 2;
  // Two clips are begun and neither is finished, so both count as loading and the ready and failed
  // lists stay empty.
  shared.media->begin("clip-1");
  shared.media->begin("clip-2");
  **shared.recorder.input->info.lock() = native_engine::input::InputInfo{"Mic", {"Mic"}, 48000, 2.5f, 1};
  **shared.plugins.lock() = {{"clap:org.synth", "Synth", "Org", "instrument", "clap"}};
  // One snapshot serves all the checks below. They look for fragments, so fields that this test
  // does not fill may lie between them.
  const auto text = server::json(shared.hello());
  for (const char* part :
       {R"("sampleRate":44100,"bufferFrames":128,"bufferRange":[32,2048],"outputDevice":"Speakers",)"
        R"("outputDevices":["Speakers","Headphones"],"driver":"WASAPI","exclusiveOutput":true,"midiInputs":["Keystation"])",
        R"("preset":"lead","volume":0.8,"midiThrough":true,"instrument":{"kind":"gm","program":0,"bank":128},)"
        R"("soundFont":{"state":"failed","message":"bad \"bank\""},"media":{"ready":[],"loading":2,"failed":[]},)"
        R"("project":{"lanes":3,"missing":2},)"
        R"("input":{"device":"Mic","sampleRate":48000,"channels":1,"latencyMs":2.5,"recording":false},)",
        R"("plugins":[{"id":"clap:org.synth","name":"Synth","vendor":"Org","kind":"instrument","format":"clap"}])"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;
}

// The audio host opens the output by the preference file, so hello shows what the file holds,
// also when a page's new choice could not be written into it.
TEST(Hello, ExclusiveOutputIsWhatThePreferenceFileHolds) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto file = started.folders().config() / "Orvalune" / "exclusive-output";
  std::filesystem::create_directories(file);  // a folder in its place: the choice cannot be saved
  // A choice that cannot be saved is not reported as an error; the page learns of it from the
  // hello, which goes on showing false.
  EXPECT_FALSE(shared.handle({protocol::ClientMessage::SetExclusiveOutput{true}}).error);
  EXPECT_NE(server::json(shared.hello()).find(R"("exclusiveOutput":false)"), std::string::npos);

  // The folder has to go first, since no file can be written under a name that a folder holds.
  std::filesystem::remove(file);
  started.folders().write_preference("exclusive-output", "1");
  EXPECT_NE(server::json(shared.hello()).find(R"("exclusiveOutput":true)"), std::string::npos);
}

// A part whose lock is broken is shown as on a fresh engine: hello neither fails nor shows the
// values left behind the lock. That is why the state is filled first; without it, a hello that
// ignored the broken marks would pass as well.
TEST(Hello, BrokenLocksGiveTheirDefaults) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  // Fill everything with values a fresh engine does not have, then break each lock.
  **shared.audio.info->lock() = {"Speakers", {"Speakers"}, "WASAPI", std::pair{32u, 2048u}, 44100, 128};
  (*shared.settings.lock())->preset = 2;
  (*shared.settings.lock())->gm = std::pair<std::uint8_t, std::uint16_t>{5, 0};
  **shared.midi_inputs->lock() = {"Keystation"};
  **shared.project.document.lock() = lanes_named({"a"});
  **shared.recorder.input->info.lock() = native_engine::input::InputInfo{"Mic", {"Mic"}, 48000, 2.5f, 1};
  **shared.recorder.input->devices.lock() = {"Mic"};
  **shared.plugins.lock() = {{"clap:org.synth", "Synth", "Org", "instrument", "clap"}};
  shared.audio.info->mark_broken();
  shared.settings.mark_broken();
  shared.midi_inputs->mark_broken();
  shared.project.document.mark_broken();
  shared.recorder.input->info.mark_broken();
  shared.recorder.input->devices.mark_broken();
  shared.plugins.mark_broken();
  // Nothing was put into this one above, but its broken lock must not disturb the rest of the
  // hello either.
  shared.keyboard.parts->status.mark_broken();
  EXPECT_EQ(server::json(shared.hello()), fresh_hello);
}

TEST(Hello, OffersSeparationWhenTheToolIsThere) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  // A file that holds just a word is enough, so the offer does not depend on a tool that really
  // works. write_preference returns the path of the file, which the variable then names.
  const auto tool = started.folders().write_preference("orvalune-ml", "tool");
  test_support::ScopedEnv env("ORVALUNE_ML_BIN", tool.string());
  const auto text = server::json(started.shared().hello());
  // The extra job comes last in the list, after the four that a fresh engine offers.
  EXPECT_NE(text.find(R"("jobs":["mix","page-mix","stems","render","separate"]})"), std::string::npos) << text;
}

// ---- notify, command, saw_note ----

TEST(Shared, NotifyQueuesInOrderAndDropsWhenTheOutboxIsBroken) {
  // The outbox is read here directly, with no page connected that the messages could go to.
  TestEngine started;
  auto& shared = started.shared();
  shared.pages.notify({protocol::ServerMessage::Error{"one"}});
  shared.pages.notify({protocol::ServerMessage::ProjectTaken{}});
  {
    // The guard lives only inside this block, so the lock is free again when notify needs it
    // below.
    auto queued = shared.pages.outbox.lock();
    ASSERT_TRUE(queued);
    ASSERT_EQ((*queued)->size(), 2u);
    EXPECT_EQ(server::json((**queued)[0]), R"({"type":"error","message":"one"})");
    EXPECT_EQ(server::json((**queued)[1]), R"({"type":"projectTaken"})");
  }
  shared.pages.outbox.mark_broken();
  shared.pages.notify({protocol::ServerMessage::Error{"lost"}});  // dropped without a word
}

TEST(Shared, CommandsQueueUntilTheRingIsFull) {
  TestEngine started;
  auto& shared = started.shared();
  // A render callback that cannot keep up: nothing takes from the ring, so the 1025th command finds
  // it full.
  test_support::HeldAudio audio(shared);
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(shared.audio.command({native_engine::synth::Command::Stop{}})) << i;
  // A full ring is answered at once with an error and not by waiting for room. The request handler
  // passes the same text on to the page, as the test of the full ring further down shows.
  auto full = shared.audio.command({native_engine::synth::Command::Stop{}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The engine is busy; try again");
  // The ring is still full here, but the broken lock decides the answer. The two texts differ, so
  // a page can tell an engine that is behind from one that does not run.
  shared.audio.commands.mark_broken();
  auto broken = shared.audio.command({native_engine::synth::Command::Stop{}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "The engine is not running");
}

TEST(Shared, SawNoteKeepsTheLastNoteAndCountsEvenWhenItsLockIsBroken) {
  TestEngine started;
  auto& shared = started.shared();
  shared.saw_note(60, 100, "Keystation");
  // Replaces the first note: only the latest one is kept, together with the name of the input it
  // came from.
  shared.saw_note(62, 90, "Orvalune");
  {
    auto last = shared.last_note.lock();
    ASSERT_TRUE(last && **last);
    EXPECT_EQ((**last)->input, "Orvalune");
    EXPECT_EQ((**last)->pitch, 62);
    EXPECT_EQ((**last)->velocity, 90);
  }
  shared.last_note.mark_broken();
  shared.saw_note(64, 80, "Keystation");
  // The third note could not be stored behind the broken lock but is counted all the same, because
  // the counter does not depend on that lock.
  EXPECT_EQ(shared.notes_seen.load(), 3u);
}

// ---- serving pages ----

namespace {

using test_support::eventually;
using test_support::local_dev;
using test_support::Page;
using test_support::ServedEngine;

}  // namespace

TEST(Serving, AnAllowedPageGetsHelloFirstThenStatsTenTimesASecond) {
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  Page page(served.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  // A plain read() and not read_type(), which could skip other messages: hello has to be the very
  // first thing a page hears.
  auto first = page.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, fresh_hello);

  // Waits for one stats message before the clock starts, so the second that is measured begins
  // with the stats already flowing.
  ASSERT_TRUE(page.read_type("stats"));
  int stats = 0;
  const auto start = std::chrono::steady_clock::now();
  // The time is checked only between messages, so the last read may end slightly after the second
  // is over.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    auto text = page.read();
    ASSERT_TRUE(text);
    if (text->starts_with(R"({"type":"stats",)")) ++stats;
  }
  // About ten; a slow machine catches up on missed ticks, so the count stays near it.
  EXPECT_GE(stats, 5);
  EXPECT_LE(stats, 15);
}

// Compares the whole text of an idle engine, which fixes the names and order of the fields and
// that whole numbers are written without a decimal point.
TEST(Serving, StatsCarryTheStatusFields) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  auto stats = page.read_type("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, R"({"type":"stats","voices":0,"cpuLoad":0,"outputLatencyMs":0,)"
                    R"("noteLatency":{"lastMs":0,"avgMs":0,"maxMs":0,"count":0},"xruns":0,"position":0,)"
                    R"("playing":false,"inputPeak":0})");
}

TEST(Serving, PagesFromOtherSitesAreRefusedAndNotRegistered) {
  ServedEngine served(local_dev());
  struct Case {
    std::optional<std::string> origin;
    const char* body;
  } cases[] = {
      {std::nullopt, R"(Origin "" may not control the engine)"},
      {"https://evil.example", R"(Origin "https://evil.example" may not control the engine)"},
      {"http://localhost:5174", R"(Origin "http://localhost:5174" may not control the engine)"},
      {"http://localhost:5173/\xC3\xA9", R"(Origin "" may not control the engine)"},  // not plain text: empty
      // Control characters, which the HTTP layer refuses on its own, are answered the same way.
      {std::string("http://localhost:5173\0", 22), R"(Origin "" may not control the engine)"},
      {"http://localhost:5173\x1b", R"(Origin "" may not control the engine)"},
      {"http://localhost:5173\x7f", R"(Origin "" may not control the engine)"},
      {"http://local\x0bhost:5173", R"(Origin "" may not control the engine)"},
  };
  // The refusal comes as an ordinary HTTP answer in place of the handshake, so open() fails while
  // the status and body can still be read. The case with port 5174 shows that the port is part of
  // the comparison: the right host alone does not admit a page.
  for (const auto& c : cases) {
    Page page(served.port(), {.origin = c.origin});
    EXPECT_FALSE(page.open()) << c.body;
    EXPECT_EQ(page.answer().result_int(), 403) << c.body << " " << page.error().message();
    EXPECT_EQ(page.answer().reason(), "Forbidden");
    EXPECT_EQ(page.answer().body(), c.body);
  }
  // None of the refused pages may appear in the registry, not even for a moment that leaves an
  // entry behind.
  EXPECT_TRUE(served.shared().pages.connections->list().empty());
  // Any path serves like "/".
  Page other_path(served.port(), {.path = "/anything?x=1"});
  EXPECT_TRUE(other_path.open());
}

TEST(Serving, RefusalQuotesTheOrigin) {
  // The quote, the backslash and the tab each come out as an escape of two characters, so the
  // origin cannot end its own quotation in the text.
  EXPECT_EQ(server::refusal_text("a\"b\\c\td"), R"(Origin "a\"b\\c\td" may not control the engine)");
}

TEST(Serving, AFrameDeclaringMoreThanTheLimitEndsTheConnection) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  // Waiting for the page to be listed gives the last check its meaning: an empty list before the
  // registration would look the same as one after the removal.
  ASSERT_TRUE(eventually([&] { return served.shared().pages.connections->list().size() == 1; }));
  // A masked binary frame whose 64-bit length says 268,435,457 bytes; no payload follows.
  std::string header = {'\x82', '\xFF', 0, 0, 0, 0, 0x10, 0, 0, 0x01, 1, 2, 3, 4};
  // The first byte marks a final binary frame. The second has the mask bit and 127, which
  // announces a length of eight bytes: 0x10000001, one more than 2 to the power of 28. The last
  // four bytes are the mask. As no payload is sent, only the declared length can make the server
  // end the connection.
  page.send_raw(header);
  // Reads past stats that were already on their way, until the closed connection gives nothing
  // more.
  while (page.read()) {
  }
  EXPECT_TRUE(eventually([&] { return served.shared().pages.connections->list().empty(); }));
}

TEST(Serving, UnreadableTextIsAnsweredAndTheConnectionStays) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  // The capture starts before the message is sent, or the log line could be missed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(page.send("{}"));
  const std::string refusal = R"({"type":"error","message":"Not understood: missing field `type` at line 1 column 2"})";
  // The result is kept and checked only after the capture has ended, because a failing ASSERT here
  // would leave the test with stderr still captured. Reading the log right after the reply also
  // relies on the line being written before the reply goes out.
  const bool refused = page.read_first({refusal}).size() == 1;
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused);
  EXPECT_NE(log.find("[server] Not understood: missing field `type` at line 1 column 2 · {}\n"), std::string::npos) << log;
  // A second request with its own answer shows that the unreadable one did not end the connection.
  ASSERT_TRUE(page.send(R"({"type":"setPreset","name":"organ"})"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":"No preset \"organ\""})"}).size(), 1u);
}

TEST(Serving, TheRegistryListsPagesWithTheirLabels) {
  ServedEngine served(local_dev());
  Page chrome(served.port(), {.user_agent = "Mozilla/5.0 (Windows NT 10.0) AppleWebKit Chrome/120.0 Safari/537.36"});
  ASSERT_TRUE(chrome.open());
  ASSERT_TRUE(chrome.read_type("hello"));
  Page bare(served.port());
  ASSERT_TRUE(bare.open());
  ASSERT_TRUE(bare.read_type("hello"));
  // A user agent with a control character counts as none; the page is still admitted.
  Page escaped(served.port(), {.user_agent = "Mozilla/5.0 Chrome/120.0\x1b[2J"});
  ASSERT_TRUE(escaped.open()) << escaped.error().message();
  ASSERT_TRUE(escaped.read_type("hello"));
  // A page may read its hello before it is listed, so the test waits for all three entries before
  // it looks at them.
  ASSERT_TRUE(eventually([&] { return served.shared().pages.connections->list().size() == 3; }));
  const auto pages = served.shared().pages.connections->list();
  // The pages opened one after another, each greeted before the next, so ids and list order are
  // known: 1, 2 and 3.
  EXPECT_EQ(pages[0].id, 1u);
  EXPECT_EQ(pages[0].site, "localhost:5173");
  // The user agent also names Mozilla and Safari, but the label has to pick Chrome and the system
  // it runs on.
  EXPECT_EQ(pages[0].browser, "Chrome on Windows");
  EXPECT_EQ(pages[1].id, 2u);
  EXPECT_EQ(pages[1].browser, "A browser");
  EXPECT_EQ(pages[2].browser, "A browser");
  bare.close();
  escaped.close();
  EXPECT_TRUE(eventually([&] { return served.shared().pages.connections->list().size() == 1; }));
}

TEST(Serving, TheProjectOwnerRulesAndTheOwnersDeparture) {
  ServedEngine served(local_dev());
  auto& shared = served.shared();
  // Pages get their ids once their handshake ends: the first is greeted before the second opens.
  Page first(served.port());
  ASSERT_TRUE(first.open() && first.read_type("hello"));
  Page second(served.port());
  ASSERT_TRUE(second.open() && second.read_type("hello"));
  // Counts the commands waiting in the ring. The lock is held only while the size is read, so the
  // server can go on queueing between two calls.
  auto queued = [&] { return (*shared.audio.commands.lock())->size(); };  // no output consumes the ring

  const std::string lane_a = R"({"id":"a","gain":1,"pan":0,"mute":false,"solo":false})";
  const std::string lane_b = R"({"id":"b","gain":1,"pan":0,"mute":false,"solo":false})";
  ASSERT_TRUE(first.send(R"({"type":"setProject","project":{"lanes":[)" + lane_a + "]}}"));
  // Nobody owned the project, so sending one makes page 1 its owner.
  ASSERT_TRUE(eventually([&] { return shared.project.owner.load() == 1; }));
  ASSERT_TRUE(first.send(R"({"type":"setProject","project":{"lanes":[)" + lane_a + "," + lane_b + "]}}"));
  // The owner may send its project again; the new document replaces the old one, so there are two
  // lanes and not three.
  ASSERT_TRUE(eventually([&] { return (*shared.project.document.lock())->value().lanes.size() == 2; }));

  // The second page is not the owner: its stop, clearProject and setMix change nothing.
  const auto before = queued();
  ASSERT_TRUE(second.send(R"({"type":"stop"})"));
  ASSERT_TRUE(second.send(R"({"type":"clearProject"})"));
  ASSERT_TRUE(second.send(R"({"type":"setMix","lanes":[],"master":0.5})"));
  ASSERT_TRUE(second.send(R"({"type":"setPreset","name":"nothing"})"));  // answered, so the three were handled
  ASSERT_EQ(second.read_first({R"({"type":"error","message":"No preset \"nothing\""})"}).size(), 1u);
  // Requests from a page that is not the owner are dropped without an error, so the count of
  // commands is the evidence that they had no effect.
  EXPECT_EQ(queued(), before);
  EXPECT_TRUE(shared.project.document.lock().value()->has_value());
  EXPECT_EQ(shared.project.owner.load(), 1u);

  // The second page plays: it owns the project now and the first hears so.
  ASSERT_TRUE(second.send(R"({"type":"play","from":-2.5})"));
  EXPECT_EQ(first.read_type("projectTaken"), R"({"type":"projectTaken"})");
  // The old owner hears of the change before the play is queued: wait for an answer that comes after it.
  ASSERT_TRUE(second.send(R"({"type":"setPreset","name":"nothing"})"));
  ASSERT_EQ(second.read_first({R"({"type":"error","message":"No preset \"nothing\""})"}).size(), 1u);
  EXPECT_EQ(shared.project.owner.load(), 2u);
  // Only the play was added; the change of owner puts no command of its own into the ring.
  EXPECT_EQ(queued(), before + 1);

  // Captured before the page closes, since the departure is logged as soon as the server notices
  // it.
  testing::internal::CaptureStdout();
  second.close();
  // An owner of 0 means that nobody owns the project. Both conditions are awaited together because
  // the departure is handled on the server's side, at a time the test cannot know.
  ASSERT_TRUE(eventually([&] { return shared.project.owner.load() == 0 && !shared.project.document.lock().value()->has_value(); }));
  ASSERT_TRUE(eventually([&] { return shared.pages.connections->list().size() == 1; }));
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[server] page 2 went away: its project stops\n"), std::string::npos) << out;
  // One play and the two commands of the departure make three since the count was taken.
  EXPECT_EQ(queued(), before + 3);  // the departure's stop and clearProject
  // The first page still ran through it all and did not see its own project taken twice.
  EXPECT_TRUE(shared.pages.connections->list()[0].plays_project);
}

TEST(Serving, LaterSubsystemsAnswerWithTheirTexts) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"type":"pluginParams","key":"instrument:a"})",
       R"({"type":"error","message":"No plugin instrument:a in the project"})"},
      {R"({"type":"openPluginWindow","key":"x","title":"X"})", R"({"type":"error","message":"No plugin x in the project"})"},
      {R"({"type":"pluginState","key":"x"})", R"({"type":"error","message":"No plugin x in the project"})"},
      {R"({"type":"fetchTake","id":"take-1"})", R"({"type":"error","message":"No take take-1"})"},
      {R"({"type":"recordStart","lane":"a"})", R"({"type":"error","message":"Open the audio input first"})"},
      {R"({"type":"runJob","job":{"id":"j1","kind":"page-mix","uploadUrl":"u","progressUrl":"p","finishUrl":"f","failUrl":"x"}})",
       R"({"type":"job","id":"j1","state":"failed","error":"This Orvalune app cannot do \"page-mix\" jobs yet."})"},
      {R"({"type":"runJob","job":{"id":"j2","kind":"mix","uploadUrl":"u","progressUrl":"https://other/p","finishUrl":"f","failUrl":"x"}})",
       R"({"type":"job","id":"j2","state":"failed","error":"The job reports to another site than the page."})"},
      {R"({"type":"runJob","job":{"id":"j3","kind":"mix","uploadUrl":"https://store/u","progressUrl":"http://localhost:5173/p",)"
       R"("finishUrl":"http://localhost:5173/f","failUrl":"http://localhost:5173/x"}})",
       R"({"type":"job","id":"j3","state":"accepted","error":null})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page.send(c.request));
    // The answer itself, past the host's failure messages this machine without sound card makes.
    EXPECT_EQ(page.read_first({c.reply}).size(), 1u) << c.request;
  }
  // Kinds that succeed answer nothing; a later reply shows they were handled in order.
  for (const char* quiet : {R"({"type":"scanPlugins"})", R"({"type":"claimMidi"})", R"({"type":"noteOn","pitch":200,"velocity":0})",
                            R"({"type":"useGm","program":3,"bank":5})", R"({"type":"recordStop"})"})
    ASSERT_TRUE(page.send(quiet));
  ASSERT_TRUE(page.send(R"({"type":"setPreset","name":"Keys"})"));
  // The accepted mix ends soon on the blocking pool (there is no project to mix, and no site hears
  // its reports) and every page hears it; that and the moved hello (the scan and useGm) may come before or after the preset's answer.
  // (The audio host's own failures, with no sound card here, reach the page as errors too.)
  const std::string preset_error = R"({"type":"error","message":"No preset \"Keys\""})";
  // This prefix would fit the "accepted" answer for j3 as well, but the loop above has already
  // read that one, so the next match is the end of the job.
  const std::string job_end = R"({"type":"job","id":"j3",)";
  // Gathers the three messages in whatever order they arrive and files each under the prefix it
  // matched, which is how the job's full text is found below.
  auto replies = page.read_first({preset_error, job_end, R"({"type":"hello",)"});
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[job_end], R"({"type":"job","id":"j3","state":"failed","error":"the Orvalune app has no project to mix"})");
  // Program 3 is kept, but the bank 5 that the page asked for is stored as 0.
  EXPECT_EQ((*served.shared().settings.lock())->gm, (std::pair<std::uint8_t, std::uint16_t>{3, 0}));
  // The noteOn counts as a note seen although it came with velocity 0.
  EXPECT_EQ(served.shared().notes_seen.load(), 1u);
}

// ---- the control hub ----

namespace {

using native_engine::protocol::ClientMessage;
using native_engine::synth::Command;

// The commands queued so far, taken out of the ring the way the render callback takes them.
std::vector<Command> drain_commands(server::Shared& shared) {
  std::vector<Command> taken;
  // The reading end of the ring belongs to the audio state. Holding its lock for the whole loop
  // keeps the commands in the order they were queued, with nobody else taking some in between.
  auto audio = shared.audio.state->lock();
  while (auto command = (*audio)->commands.try_pop()) taken.push_back(*command);
  return taken;
}

}  // namespace

// Values out of range are moved to the nearest limit and not refused, so none of these calls gives
// an error. Pitch 200 becomes 127, velocity 0 becomes 1, volume 1.7 becomes 1.0, program 200
// becomes 127 and a start of -2.5 becomes 0.
TEST(Handle, ClampsWhatPagesSendBeforeQueueing) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto hello_before = shared.pages.hello_generation->load();
  EXPECT_FALSE(shared.handle({ClientMessage::NoteOn{200, 0}}).error);
  EXPECT_FALSE(shared.handle({ClientMessage::SetVolume{1.7f}}).error);
  EXPECT_FALSE(shared.handle({ClientMessage::UseGm{200, 5}}).error);
  EXPECT_FALSE(shared.handle({ClientMessage::Play{-2.5}}).error);
  EXPECT_FALSE(shared.handle({ClientMessage::SetLiveLane{"nowhere"}}).error);
  const auto queued = drain_commands(shared);
  ASSERT_EQ(queued.size(), 5u);
  const auto& note = std::get<Command::NoteOn>(queued[0].kind);
  // The velocity is raised to 1 because in MIDI a note-on with velocity 0 stands for a note-off.
  EXPECT_EQ(note.pitch, 127);
  EXPECT_EQ(note.velocity, 1);
  EXPECT_EQ(std::get<Command::SetVolume>(queued[1].kind).volume, 1.0f);
  EXPECT_EQ(std::get<Command::UseGm>(queued[2].kind).program, 127);
  EXPECT_EQ(std::get<Command::UseGm>(queued[2].kind).bank, 0);
  EXPECT_EQ(std::get<Command::Play>(queued[3].kind).position, 0.0);
  // No lane has this name, so the command carries none. The routing still remembers the name the
  // page gave, as the next check shows.
  EXPECT_EQ(std::get<Command::SetLiveLane>(queued[4].kind).lane, std::nullopt);
  EXPECT_EQ((*shared.project.routing.lock())->live_lane, std::optional<std::string>("nowhere"));
  EXPECT_EQ((*shared.settings.lock())->volume, 1.0f);
  EXPECT_EQ(shared.pages.hello_generation->load(), hello_before + 1);  // useGm moves it, the volume does not
  // Notes from a page are recorded under "Orvalune", which tells them from those of a MIDI
  // keyboard.
  EXPECT_EQ((*shared.last_note.lock())->value().input, "Orvalune");
}

TEST(Handle, AFullRingLeavesTheSettingsAsTheyWere) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  test_support::HeldAudio audio(shared);  // nothing drains the ring
  // Fills the ring without relying on its size: the loop ends with the first command that is
  // refused. It would not end if something kept taking commands out.
  while (shared.audio.command({Command::Stop{}})) {
  }
  const auto hello_before = shared.pages.hello_generation->load();
  // The settings and the hello may change only once the command is in the ring. Otherwise pages
  // would be shown a preset that the sound never switched to.
  EXPECT_EQ(shared.handle({ClientMessage::SetPreset{"bass"}}).error, "The engine is busy; try again");
  EXPECT_EQ((*shared.settings.lock())->preset, 0u);
  EXPECT_EQ(shared.pages.hello_generation->load(), hello_before);
  // The name is checked before the ring is tried, so even now the answer is about the preset.
  // Names are compared with their case: "bass" exists, "Bass" does not.
  EXPECT_EQ(shared.handle({ClientMessage::SetPreset{"Bass"}}).error, "No preset \"Bass\"");
}

TEST(Handle, OutputRequestsGoToTheAudioHost) {
  TestEngine started;
  const std::size_t before = 0;  // this engine's own host
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  // Each is sent once the one before was served: output requests waiting together are served as
  // their newest.
  const auto served_after = [&](std::size_t count) {
    // requests_served() goes on growing, so the test waits for a total and not for a single new
    // request.
    return eventually([&] { return started.requests_served().size() >= before + count; });
  };
  // A size of 0 is raised to 16, both in the request to the host and in the saved file.
  EXPECT_FALSE(shared.handle({ClientMessage::SetBuffer{0}}).error);
  // Two and not one, because the host has already served a request before the first of this test.
  // That one sits at index 0, so the three sent here are found at 1, 2 and 3.
  ASSERT_TRUE(served_after(2));
  EXPECT_FALSE(shared.handle({ClientMessage::SetOutputDevice{"Headphones"}}).error);
  ASSERT_TRUE(served_after(3));
  EXPECT_TRUE(shared.audio.reopen_output());
  ASSERT_TRUE(served_after(4));
  using Open = native_engine::audio::HostRequest::OpenOutput;
  using native_engine::audio::Reopen;
  const auto served = started.requests_served();
  EXPECT_EQ(std::get<Open>(served[before + 1].kind), (Open{std::nullopt, 16}));
  EXPECT_EQ(std::get<Open>(served[before + 2].kind), (Open{"Headphones", 32}));
  // A reopening names no device and carries Reopen::always, which the two requests that came from
  // a page do not.
  EXPECT_EQ(std::get<Open>(served[before + 3].kind), (Open{std::nullopt, 32, Reopen::always}));
  std::ifstream saved(started.folders().config() / "Orvalune" / "buffer-frames");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "16");
  shared.audio.host.mark_broken();
  // With the host's lock broken the request cannot be handed over, and the page gets the same text
  // as for a broken command ring.
  EXPECT_EQ(shared.handle({ClientMessage::SetBuffer{100000}}).error, "The engine is not running");
}

TEST(Serving, APagesNoteOnReachesTheCommandRing) {
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  test_support::HeldAudio audio(served.shared());  // no output takes the commands before the test does
  ASSERT_TRUE(audio.held());
  Page page(served.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));
  // The same values as in the test of the clamping, but sent as JSON over the connection, so the
  // reading of the message is covered as well.
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":200,"velocity":0})"));
  // Messages of one page are handled in order: this answer comes after the note was queued.
  ASSERT_TRUE(page.send(R"({"type":"setPreset","name":"Keys"})"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":"No preset \"Keys\""})"}).size(), 1u);
  const auto commands = audio.take();
  // The unknown preset queued nothing, so the note is the only command.
  ASSERT_EQ(commands.size(), 1u);
  const auto* note = std::get_if<Command::NoteOn>(&commands[0].kind);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->pitch, 127);
  EXPECT_EQ(note->velocity, 1);
  EXPECT_EQ((*served.shared().last_note.lock())->value().input, "Orvalune");
}

// A page that goes away while it holds keys ends those notes, and only those: a key it let go and
// a key another page still holds go on as they were.
TEST(Serving, APageThatGoesAwayEndsTheNotesItHeld) {
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  test_support::HeldAudio audio(served.shared());
  ASSERT_TRUE(audio.held());
  Page staying(served.port());
  ASSERT_TRUE(staying.open() && staying.read_type("hello"));
  ASSERT_TRUE(staying.send(R"({"type":"noteOn","pitch":67,"velocity":90})"));
  ASSERT_TRUE(staying.send(R"({"type":"setPreset","name":"Keys"})"));  // answered once the note is queued
  ASSERT_EQ(staying.read_first({R"({"type":"error","message":"No preset \"Keys\""})"}).size(), 1u);
  {
    // The page is destroyed at the end of this block, and that is its departure.
    Page leaving(served.port());
    ASSERT_TRUE(leaving.open() && leaving.read_type("hello"));
    for (const auto* text : {R"({"type":"noteOn","pitch":60,"velocity":90})", R"({"type":"noteOn","pitch":64,"velocity":90})",
                             R"({"type":"noteOff","pitch":64})", R"({"type":"noteOn","pitch":67,"velocity":90})",
                             R"({"type":"setPreset","name":"Keys"})"}) {
      ASSERT_TRUE(leaving.send(text));
    }
    // Waits for the answer before the page goes, so that its four note messages are in the ring
    // ahead of anything the departure adds.
    ASSERT_EQ(leaving.read_first({R"({"type":"error","message":"No preset \"Keys\""})"}).size(), 1u);
  }
  std::vector<Command> commands;
  // Each take() empties the ring, so the commands are gathered over the rounds. Six are expected:
  // one from the staying page, four from the leaving one (60 on, 64 on, 64 off, 67 on) and one for
  // the departure.
  ASSERT_TRUE(test_support::eventually([&] {
    for (auto& command : audio.take()) commands.push_back(std::move(command));
    return commands.size() >= 6;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more follows
  for (auto& command : audio.take()) commands.push_back(std::move(command));
  ASSERT_EQ(commands.size(), 6u);
  const auto* ended = std::get_if<Command::NoteOff>(&commands[5].kind);
  ASSERT_TRUE(ended);
  // Of the three keys the page pressed, 64 was released before and 67 is still held by the other
  // page, so only 60 is ended.
  EXPECT_EQ(ended->pitch, 60);
}

// A connection that never sends its handshake is closed after a few seconds, and does not hold
// the engine's files for good.
TEST(Serving, AConnectionWithoutAHandshakeIsClosed) {
  ServedEngine served(local_dev());
  // A bare socket takes the place of a Page, which would send the handshake on opening.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket idle(context);
  idle.connect({boost::asio::ip::make_address_v4("127.0.0.1"), served.port()});
  timeval patience{60, 0};  // far past the deadline: a read that times out means it was kept
  ::setsockopt(idle.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char byte;
  boost::system::error_code error;
  // Nothing is sent in either direction, so this read waits until the server closes. The check
  // asks for an orderly end of the stream, and any other error fails the test.
  idle.read_some(boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, boost::asio::error::eof) << error.message();
}
