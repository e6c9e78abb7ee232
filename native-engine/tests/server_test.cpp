/*
 * Checks how the server loads and saves preferences, builds the hello snapshot, and handles
 * outgoing messages, synth commands and incoming notes. The preference tests work on files under
 * temporary user folders, and the save functions must leave bytes there that the load functions
 * accept. The hello tests start an engine, require it to have settled, write straight into its
 * lock-guarded shared state and compare the JSON that comes out. Breaking a lock with
 * mark_broken() shows what each path falls back to, so values must be filled in before their lock
 * is broken.
 */
#include "server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/scoped_env.hpp"
#include "support/test_engine.hpp"

namespace server = native_engine::server;
using test_support::ScopedEnv;
using test_support::TempUserFolders;

// Both ends of the range count: 16 and 4096 load, while 15 and 4097 give no value. A leading plus
// and a trailing newline are accepted. 99999999999 does not fit in 32 bits and must give nothing,
// not a wrapped number.
TEST(Preferences, BufferFrames) {
  TempUserFolders folders;
  // Has to run before the loop writes the file, since it covers the case where no preference was
  // ever saved.
  EXPECT_EQ(server::load_preferred_frames(), std::nullopt);
  struct Case {
    const char* content;
    std::optional<std::uint32_t> frames;
  } cases[] = {{"256\n", 256}, {"+512", 512}, {"16", 16},          {"4096", 4096},         {"15", std::nullopt},
               {"4097", std::nullopt}, {"-16", std::nullopt}, {"many", std::nullopt}, {"", std::nullopt},
               {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    folders.write_preference("buffer-frames", c.content);
    EXPECT_EQ(server::load_preferred_frames(), c.frames) << c.content;
  }
}

// Only a lone 1, with whitespace around it allowed, turns the setting on. "11" guards against a
// check of the first character alone, and a missing file means off.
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
  // A name of blanks counts as no choice, the same as a missing file.
  folders.write_preference("input-device", "   ");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  // Outer whitespace is trimmed, but the space inside the name stays.
  folders.write_preference("input-device", " USB Mic \n");
  EXPECT_EQ(server::load_preferred_input(), "USB Mic");
  // The byte 0xFF can't occur in UTF-8, so the whole name is dropped, including its readable
  // start.
  folders.write_preference("input-device", "Mic \xFF");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
}

TEST(Preferences, WritersMakeTheFolderAndWriteNoLineEnd) {
  TempUserFolders folders;
  server::save_preferred_frames(128);
  server::save_exclusive_output(true);
  server::save_preferred_input("Line In");
  // Reads the raw bytes instead of using the load functions, which accept a trailing newline and
  // would hide one. Binary mode keeps line ends untranslated.
  auto read = [&](const char* name) {
    std::ifstream in(folders.config() / "Orvalune" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read("buffer-frames"), "128");
  EXPECT_EQ(read("exclusive-output"), "1");
  EXPECT_EQ(read("input-device"), "Line In");
  EXPECT_EQ(server::load_preferred_frames(), 128u);
  // Switching off overwrites the file with 0; it neither deletes the file nor appends to the old
  // 1.
  server::save_exclusive_output(false);
  EXPECT_EQ(read("exclusive-output"), "0");
}

TEST(Preferences, NoConfigurationFolderMeansNoPlace) {
  // By the XDG convention a missing XDG_CONFIG_HOME falls back to a folder under HOME, so both
  // variables have to be unset to leave no place at all.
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

// Compared as a whole string, so the order of the keys matters as well as their values. The
// broken-lock test expects this same text. A new hello field or job has to be added here too.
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

TEST(Hello, ShowsWhatTheEngineHolds) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  // Preset 3 counts from zero (keys, pad, bass, lead), so it shows as "lead". With gm set as well,
  // the instrument becomes program 0 of bank 128, while the preset field still says "lead".
  auto& shared = started.shared();
  **shared.info->lock() = {"Speakers", {"Speakers", "Headphones"}, "WASAPI", std::pair{32u, 2048u}, 44100, 128};
  (*shared.settings.lock())->gm = std::pair<std::uint8_t, std::uint16_t>{0, 128};
  (*shared.settings.lock())->preset = 3;
  (*shared.settings.lock())->soundfont = {protocol::SoundFontInfo::Failed{"bad \"bank\""}};
  // This flag comes from the preference file, not from the shared state filled in around it.
  started.folders().write_preference("exclusive-output", "1");
  **shared.midi_inputs->lock() = {"Keystation"};
  **shared.project.lock() = native_engine::project::ProjectSpec{{{"a"}, {"b"}, {"c"}}};
  shared.missing = 2;
  // Two clips begin and neither finishes, which gives "loading":2 with the ready and failed lists
  // empty.
  shared.media->begin("clip-1");
  shared.media->begin("clip-2");
  **shared.input->info.lock() = native_engine::input::InputInfo{"Mic", {"Mic"}, 48000, 2.5f, 1};
  **shared.plugins.lock() = {{"clap:org.synth", "Synth", "Org", "instrument", "clap"}};
  const auto text = server::json(shared.hello());
  // Each part spans several neighbouring fields, so their order is checked too; fields between the
  // parts are left open.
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

TEST(Hello, BrokenLocksGiveTheirDefaults) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  // Fill everything with values a fresh engine does not have, then break each lock.
  **shared.info->lock() = {"Speakers", {"Speakers"}, "WASAPI", std::pair{32u, 2048u}, 44100, 128};
  (*shared.settings.lock())->preset = 2;
  (*shared.settings.lock())->gm = std::pair<std::uint8_t, std::uint16_t>{5, 0};
  **shared.midi_inputs->lock() = {"Keystation"};
  **shared.project.lock() = native_engine::project::ProjectSpec{{{"a"}}};
  **shared.input->info.lock() = native_engine::input::InputInfo{"Mic", {"Mic"}, 48000, 2.5f, 1};
  **shared.input->devices.lock() = {"Mic"};
  **shared.plugins.lock() = {{"clap:org.synth", "Synth", "Org", "instrument", "clap"}};
  // From here on the values above can't be reached through their locks. One that still got
  // through, such as 44100 or preset 2, would make the text differ from a fresh hello.
  shared.info->mark_broken();
  shared.settings.mark_broken();
  shared.midi_inputs->mark_broken();
  shared.project.mark_broken();
  shared.input->info.mark_broken();
  shared.input->devices.mark_broken();
  shared.plugins.mark_broken();
  shared.keyboard.parts->status.mark_broken();
  EXPECT_EQ(server::json(shared.hello()), fresh_hello);
}

TEST(Hello, OffersSeparationWhenTheToolIsThere) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  const auto tool = started.folders().write_preference("orvalune-ml", "tool");
  // Set after the engine has settled, yet the next hello must list "separate", so the answer can't
  // be fixed at startup.
  test_support::ScopedEnv env("ORVALUNE_ML_BIN", tool.string());
  const auto text = server::json(started.shared().hello());
  EXPECT_NE(text.find(R"("jobs":["mix","page-mix","stems","render","separate"]})"), std::string::npos) << text;
}

// ---- notify, command, saw_note ----

TEST(Shared, NotifyQueuesInOrderAndDropsWhenTheOutboxIsBroken) {
  TestEngine started;
  auto& shared = started.shared();
  shared.notify({protocol::ServerMessage::Error{"one"}});
  shared.notify({protocol::ServerMessage::ProjectTaken{}});
  {
    // The inner block releases this lock before the outbox is broken and notify() needs it again.
    auto queued = shared.outbox.lock();
    ASSERT_TRUE(queued);
    ASSERT_EQ((*queued)->size(), 2u);
    EXPECT_EQ(server::json((**queued)[0]), R"({"type":"error","message":"one"})");
    EXPECT_EQ(server::json((**queued)[1]), R"({"type":"projectTaken"})");
  }
  shared.outbox.mark_broken();
  shared.notify({protocol::ServerMessage::Error{"lost"}});  // dropped without a word
}

TEST(Shared, CommandsQueueUntilTheRingIsFull) {
  TestEngine started;
  auto& shared = started.shared();
  // No output consumes the ring here, so the 1025th command finds it full.
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(shared.command({native_engine::synth::Command::Stop{}})) << i;
  auto full = shared.command({native_engine::synth::Command::Stop{}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The engine is busy; try again");
  // The ring is still full here, so the changed error text shows that a broken lock is reported
  // ahead of a full ring.
  shared.commands.mark_broken();
  auto broken = shared.command({native_engine::synth::Command::Stop{}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "The engine is not running");
}

TEST(Shared, SawNoteKeepsTheLastNoteAndCountsEvenWhenItsLockIsBroken) {
  TestEngine started;
  auto& shared = started.shared();
  shared.saw_note(60, 100, "Keystation");
  shared.saw_note(62, 90, "Orvalune");
  {
    auto last = shared.last_note.lock();
    // Two checks in one: the lock was obtained, and a note is stored behind it.
    ASSERT_TRUE(last && **last);
    EXPECT_EQ((**last)->input, "Orvalune");
    EXPECT_EQ((**last)->pitch, 62);
    EXPECT_EQ((**last)->velocity, 90);
  }
  shared.last_note.mark_broken();
  shared.saw_note(64, 80, "Keystation");
  // The third note could not be stored but still counts, so the counter must not depend on the
  // lock of last_note.
  EXPECT_EQ(shared.notes_seen.load(), 3u);
}
