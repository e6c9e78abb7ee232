// Binary messages from pages: the frame layout of receive_file, and clip uploads over a real
// WebSocket that end in the project's player, made with files that ffmpeg writes at test time.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/run_tool.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace project = native_engine::project;
using native_engine::server::Shared;
using native_engine::synth::Command;
using test_support::eventually;
using test_support::Page;
using test_support::local_dev;
using test_support::ServedEngine;
using test_support::TestEngine;

// A binary message: the tag, the header's length (little-endian), the header, the payload.
std::string frame(std::string_view tag, std::string_view header, std::string_view payload) {
  // For example, "CLIP" with a header of 300 bytes (0x12C) gives the four tag bytes, then 2C 01 00
  // 00, then the header and the payload. Nothing marks where the payload ends: it is simply the
  // rest of the message.
  std::string bytes(tag);
  const auto length = static_cast<std::uint32_t>(header.size());
  // The cast to char keeps the low eight bits of each shifted value, so the lowest byte goes first
  // whatever the byte order of the machine.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(length >> shift));
  return bytes.append(header).append(payload);
}

// Key and name are pasted into the JSON unescaped, so callers must pass text without quotes,
// backslashes or control characters. The payload follows as raw bytes and may hold anything.
std::string clip_frame(const std::string& key, const std::string& name, std::string_view payload) {
  return frame("CLIP", R"({"key":")" + key + R"(","name":")" + name + R"("})", payload);
}

// Hands the frame to the engine on the calling thread, with no socket between. The span only
// borrows the string's bytes, so the string has to live through the call.
void receive(Shared& shared, const std::string& bytes) {
  native_engine::server::receive_file(shared, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A stereo sine WAV of the given length, written by ffmpeg into the test's folder.
std::string sine_wav(const fs::path& folder, const std::string& name, int seconds) {
  const auto file = folder / name;
  // ffmpeg does not create missing folders, so the folder has to exist before it runs.
  fs::create_directories(folder);
  const auto problem = test_support::run_tool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                               "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
                                               "-ac", "2", "-c:a", "pcm_s16le", file.string()});
  // A failed run is recorded but does not stop the caller: the function then returns whatever the
  // file holds, which is an empty string if it was never written.
  EXPECT_EQ(problem, "");
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Cuts the media object out of a hello as raw text. The 8 is the length of `"media":`, and the cut
// ends where `,"project"` begins, so this depends on project coming right after media. A hello
// without media gives an empty string.
std::string media_of(const std::string& hello) {
  const auto start = hello.find(R"("media":)");
  if (start == std::string::npos) return {};
  return hello.substr(start + 8, hello.find(R"(,"project")") - start - 8);
}

// Reads hellos until one shows the media as expected; the last one read.
std::optional<std::string> hello_with_media(Page& page, const std::string& media) {
  // The comparison is of exact text, so the order of keys and entries counts, and hellos that show
  // a state in between, such as a clip still loading, are skipped. The loop also ends when
  // read_type gives nothing.
  while (auto hello = page.read_type("hello"))
    if (media_of(*hello) == media) return hello;
  return std::nullopt;
}

// Collects what the render callback would take from the update ring.
class UpdateTaker {
public:
  explicit UpdateTaker(Shared& shared) : shared_(shared) {}
  // Waits for the next player that arrives; null when none comes in time.
  std::unique_ptr<project::ProjectPlayer> next_player() {
    // Each poll empties the whole ring. The first player is moved out and kept, while updates of
    // other kinds and any further player popped in the same poll are thrown away, so call this
    // before sending whatever should produce the next update.
    std::unique_ptr<project::ProjectPlayer> found;
    eventually([&] {
      take([&](project::ProjectUpdate& update) {
        if (auto* player = std::get_if<project::ProjectUpdate::Player>(&update.kind); player && !found)
          found = std::move(player->player);
      });
      return found != nullptr;
    });
    return found;
  }
  // Works like next_player, but here it is the players that are lost: one that arrives ahead of
  // the notes is popped and destroyed.
  std::optional<project::ProjectUpdate::Notes> next_notes() {
    std::optional<project::ProjectUpdate::Notes> found;
    eventually([&] {
      take([&](project::ProjectUpdate& update) {
        if (auto* notes = std::get_if<project::ProjectUpdate::Notes>(&update.kind); notes && !found) found = std::move(*notes);
      });
      return found.has_value();
    });
    return found;
  }

private:
  template <class Each>
  void take(Each&& each) {
    // The audio state stays locked until the ring is empty. Each update is destroyed at the end of
    // its turn, so a caller that wants to keep a part must move it out inside `each`.
    auto audio = shared_.audio.state->lock();
    while (auto update = (*audio)->updates.try_pop()) each(*update);
  }
  Shared& shared_;
};

// Waits until the command ring has given `count` commands.
std::vector<Command> take_commands(Shared& shared, std::size_t count) {
  // The ring is emptied before the count is checked, so the result can hold more than `count`
  // commands, or fewer when the wait runs out. Callers must check the size before they index it.
  std::vector<Command> taken;
  eventually([&] {
    auto audio = shared.audio.state->lock();
    while (auto command = (*audio)->commands.try_pop()) taken.push_back(*command);
    return taken.size() >= count;
  });
  return taken;
}

// Two calls with the same key differ only in where the note starts, which lets a test change the
// notes and nothing else. The note ends at 1, so note_on should stay below that.
std::string lane_playing(const std::string& key, double note_on) {
  return R"({"type":"setProject","project":{"lanes":[{"id":"a","gain":1,"pan":0,"mute":false,"solo":false,"sends":{"fx":0.5},)"
         R"("clips":[{"key":")" + key + R"(","start":0,"offset":0,"length":4,"gain":1}],)"
         R"("notes":[{"on":)" + std::to_string(note_on) + R"(,"off":1,"pitch":60,"velocity":100}],)"
         R"("inserts":[{"id":"d","type":"delay","enabled":true,"params":{"timeMs":100}}]}],)"
         R"("buses":[{"id":"fx","returnLevel":1}]}})";
}

}  // namespace

TEST(ReceiveFile, FramesThatDoNotReadAreDroppedAndTheRestAreFiled) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto wav = sine_wav(started.folders().config(), "short.wav", 1);
  // The second case takes the eight bytes of an empty frame and sets byte 4, the low byte of the
  // length, to 0x40: the header claims 64 bytes and none follow.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> filed;  // the key that became ready; none: dropped
  } cases[] = {
      {"an empty header", frame("CLIP", "", wav), std::nullopt},
      {"a header past the end", frame("CLIP", "", "").replace(4, 1, "\x40"), std::nullopt},
      {"a header without a name", frame("CLIP", R"({"key":"n"})", wav), std::nullopt},
      {"a key given twice", frame("CLIP", R"({"key":"t","key":"u","name":"x.wav"})", wav), std::nullopt},
      {"text after the header", frame("CLIP", R"(["v","x.wav"] x)", wav), std::nullopt},
      {"the two-text array", frame("CLIP", " [\"array\", \"x.wav\"]\n", wav), "array"},
      {"another key beside them", frame("CLIP", R"({"extra":[1],"name":"x.txt","key":"extra"})", wav), "extra"},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because the clips filed by earlier cases have already raised it.
    const auto hello_before = shared.pages.hello_generation->load();
    receive(shared, c.bytes);
    // Nothing is waited for: by the time receive returns, the frame must have been dropped or its
    // clip decoded and filed, so no key may still be loading.
    const auto media = shared.media->status();
    EXPECT_TRUE(media.loading.empty()) << c.what;
    if (!c.filed) {
      // A dropped frame must leave the generation alone, so that pages are not sent a new hello
      // for it.
      EXPECT_EQ(shared.pages.hello_generation->load(), hello_before) << c.what;
      continue;
    }
    EXPECT_EQ(shared.pages.hello_generation->load(), hello_before + 2) << c.what << ": once loading, once filed";
    EXPECT_NE(std::find(media.ready.begin(), media.ready.end(), *c.filed), media.ready.end()) << c.what;
  }
  // The media are shared by all the cases, so the total also shows that no dropped frame was filed
  // under some other key, such as "t" or "u" from the key given twice.
  EXPECT_EQ(shared.media->status().ready.size(), 2u);

  // Untagged and short messages, and "SFNT" frames, go to the SoundFont service.
  for (const auto& bytes : {std::string("RIFFxyz"), frame("SFNT", "ignored", "not a bank"), frame("TAKE", "", "x")}) {
    **shared.settings.lock() = {};
    // The settings were reset just before this call, so the Failed state checked below comes from
    // this message and not from the one before it.
    receive(shared, bytes);
    EXPECT_TRUE(std::holds_alternative<native_engine::protocol::SoundFontInfo::Failed>((*shared.settings.lock())->soundfont.kind))
        << bytes;
  }
}

TEST(ClipUpload, LoadsThenPlaysInTheRebuiltPlayerAndTheProjectChangesLive) {
  ServedEngine served(local_dev());
  auto& shared = served.shared();
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  // A minute of 16-bit stereo at 48 kHz is 48,000 × 60 × 4 = 11,520,000 bytes of samples, enough
  // for decoding to last while the watcher looks.
  const auto wav = sine_wav(served.folders().config(), "tone.wav", 60);

  std::atomic<bool> saw_loading = false, uploaded = false;
  // Loading is a passing state that could be over before the page reads a hello, so a second
  // thread samples the media status until the upload is listed as ready. The two flags are atomic
  // because both threads use them.
  std::thread watcher([&] {
    while (!uploaded.load()) {
      if (!shared.media->status().loading.empty()) saw_loading = true;
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(page.send_binary(clip_frame("tone", "tone.wav", wav)));
  const auto ready = hello_with_media(page, R"({"ready":["tone"],"loading":0,"failed":[]})");
  uploaded = true;
  watcher.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(saw_loading) << "the key is listed as loading while it decodes";

  UpdateTaker updates(shared);
  ASSERT_TRUE(page.send(lane_playing("tone", 0.0)));
  auto player = updates.next_player();
  ASSERT_TRUE(player);
  ASSERT_EQ(player->lanes.size(), 1u);
  ASSERT_EQ(player->lanes[0].clips.size(), 1u);
  // 2,880,000 frames are expected, give or take 2,048.
  EXPECT_NEAR(double(player->lanes[0].clips[0].audio->frames), 48000.0 * 60, 2048);
  EXPECT_EQ(player->missing, 0u);
  // Hellos made before the project was stored may still be queued and show a null project, so they
  // are read past.
  auto hello = page.read_type("hello");
  while (hello && hello->find(R"("project":null)") != std::string::npos) hello = page.read_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find(R"("media":{"ready":["tone"],"loading":0,"failed":[]},"project":{"lanes":1,"missing":0})"),
            std::string::npos)
      << *hello;

  // Moving a note sends the lane's new note list, not a player.
  ASSERT_TRUE(eventually([&] { return !shared.project.rebuilding.load(); }));
  // Taken only once no build is running. It is compared after both the moved note and the first
  // mix, neither of which may start a build.
  const auto generation = shared.project.generation.load();
  ASSERT_TRUE(page.send(lane_playing("tone", 0.25)));
  const auto notes = updates.next_notes();
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->lane, 0u);
  // An exact comparison works here: std::to_string writes 0.250000, and 0.25 has an exact binary
  // form.
  EXPECT_EQ(notes->notes.events().front().time, 0.25);

  // Gains, pans, sends and insert settings go live; a chain of another shape is rebuilt.
  ASSERT_TRUE(page.send(
      R"({"type":"setMix","master":0.7,"lanes":[{"id":"a","gain":0.5,"pan":-1,"mute":false,"solo":false,"sends":{"fx":0.25},)"
      R"("inserts":[{"id":"d","type":"delay","enabled":true,"params":{"timeMs":300}}]}]})"));
  // The four are the master volume, the lane's mix, its one send and its one insert, in the order
  // the checks below index them. The insert can go live because it is still a single delay with
  // the same id, with only timeMs going from 100 to 300.
  const auto live = take_commands(shared, 4);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(std::get<Command::SetMasterVolume>(live[0].kind).volume, 0.7f);
  EXPECT_EQ(std::get<Command::SetLaneMix>(live[1].kind).pan, -1.0f);
  EXPECT_EQ(std::get<Command::SetSend>(live[2].kind).level, 0.25f);
  EXPECT_TRUE(std::holds_alternative<Command::SetInsert>(live[3].kind));
  EXPECT_EQ(shared.project.generation.load(), generation) << "nothing was rebuilt";
  ASSERT_TRUE(page.send(R"({"type":"setMix","master":0.7,"lanes":[{"id":"a","gain":0.5,"pan":-1,"mute":false,"solo":false,)"
                        R"("sends":{"fx":0.25}}]})"));
  // The second mix names no inserts, so the lane's chain goes from one delay to none. That is a
  // change of shape, which arrives as a whole new player.
  player = updates.next_player();
  ASSERT_TRUE(player);
  EXPECT_TRUE(player->lanes[0].strip.inserts.empty());
  // The project was sent with a gain of 1, so 0.5 shows that the new player is built from the
  // stored mix and not from the project as it first came.
  EXPECT_EQ(player->lanes[0].gain, 0.5f);
}

TEST(ClipUpload, ABrokenUploadOfAKeyKeepsItsOldClipPlaying) {
  ServedEngine served(local_dev());
  auto& shared = served.shared();
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  UpdateTaker updates(shared);

  ASSERT_TRUE(page.send_binary(clip_frame("k", "k.wav", sine_wav(served.folders().config(), "one.wav", 1))));
  ASSERT_TRUE(hello_with_media(page, R"({"ready":["k"],"loading":0,"failed":[]})"));
  ASSERT_TRUE(page.send(lane_playing("k", 0.0)));
  auto player = updates.next_player();
  ASSERT_TRUE(player);
  ASSERT_EQ(player->lanes[0].clips.size(), 1u);
  // Kept as a number because `player` is assigned again below, which frees the first player.
  const auto first_frames = player->lanes[0].clips[0].audio->frames;

  ASSERT_TRUE(page.send_binary(clip_frame("k", "k.wav", "this is no audio file")));
  // Only the start of the failed entry is matched, since the message ends in details that this
  // test does not fix. That rules out the exact comparison of hello_with_media.
  auto failed = page.read_type("hello");
  while (failed && media_of(*failed).find(R"("failed":[{"key":"k")") == std::string::npos) failed = page.read_type("hello");
  ASSERT_TRUE(failed);
  // The key stands in both lists at once: ready for the old clip that still plays, failed for the
  // upload that did not read.
  EXPECT_NE(media_of(*failed).find(R"({"ready":["k"],"loading":0,"failed":[{"key":"k","message":"Not an audio file the engine reads: )"),
            std::string::npos)
      << *failed;
  player = updates.next_player();  // the rebuild after the upload still finds the old clip
  ASSERT_TRUE(player);
  ASSERT_EQ(player->lanes[0].clips.size(), 1u);
  EXPECT_EQ(player->lanes[0].clips[0].audio->frames, first_frames);

  ASSERT_TRUE(page.send_binary(clip_frame("k", "k.wav", sine_wav(served.folders().config(), "two.wav", 2))));
  // An upload that succeeds also clears the failure listed earlier for the same key.
  ASSERT_TRUE(hello_with_media(page, R"({"ready":["k"],"loading":0,"failed":[]})"));
  player = updates.next_player();
  ASSERT_TRUE(player);
  EXPECT_GT(player->lanes[0].clips[0].audio->frames, first_frames) << "the longer clip replaced it";
}

namespace {

const std::string cut_x = std::string(64, 'x') + "…";  // how a long key of x's is listed

}  // namespace

TEST(ClipUpload, KeysAndNamesPastTheirBoundAreRefusedWithAText) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  const auto wav = sine_wav(served.folders().config(), "one.wav", 1);
  testing::internal::CaptureStderr();
  // 1,025 bytes is one past the bound. The WAV itself is good, so only the key can be the cause of
  // the refusal.
  ASSERT_TRUE(page.send_binary(clip_frame(std::string(1025, 'x'), "a.wav", wav)));
  const bool key_refused = hello_with_media(
      page, R"({"ready":[],"loading":0,"failed":[{"key":")" + cut_x + R"(","message":"The clip's key is longer than 1024 bytes"}]})").has_value();
  ASSERT_TRUE(page.send_binary(clip_frame("k", std::string(1025, 'n'), wav)));
  // Failures add up in the list, so the first refusal is still expected here. "k" stands before
  // the x's although it was refused after them.
  const bool name_refused = hello_with_media(
      page, R"({"ready":[],"loading":0,"failed":[{"key":"k","message":"The clip's name is longer than 1024 bytes"},)"
            R"({"key":")" + cut_x + R"(","message":"The clip's key is longer than 1024 bytes"}]})").has_value();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(key_refused);
  EXPECT_TRUE(name_refused);
  // At the bound itself a key is taken.
  const std::string longest(1024, 'a');
  // The failures of other keys stay listed when this one becomes ready.
  ASSERT_TRUE(page.send_binary(clip_frame(longest, "a.wav", wav)));
  EXPECT_TRUE(hello_with_media(page, R"({"ready":[")" + longest + R"("],"loading":0,"failed":[{"key":"k","message":"The clip's name is longer than 1024 bytes"},)"
                                     R"({"key":")" + cut_x + R"(","message":"The clip's key is longer than 1024 bytes"}]})"));
}

TEST(ClipUpload, AnUploadPastTheClipMemoryFailsAndTheLoadedClipsStay) {
  // Declared ahead of the engine, so the limit is in place before the engine starts and is lifted
  // only after the engine is gone.
  test_support::ScopedEnv budget("ORVALUNE_ENGINE_CLIP_MEMORY", "1");  // MiB
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  // One second of 16-bit stereo at 48 kHz is 192,000 bytes decoded; ten seconds do not fit.
  ASSERT_TRUE(page.send_binary(clip_frame("short", "short.wav", sine_wav(served.folders().config(), "short.wav", 1))));
  ASSERT_TRUE(hello_with_media(page, R"({"ready":["short"],"loading":0,"failed":[]})"));
  testing::internal::CaptureStderr();
  // Ten seconds decode to 1,920,000 bytes, more than the whole budget of 1,048,576, so this clip
  // would not fit even if nothing else were loaded.
  ASSERT_TRUE(page.send_binary(clip_frame("long", "long.wav", sine_wav(served.folders().config(), "long.wav", 10))));
  const bool refused = hello_with_media(
      page, R"json({"ready":["short"],"loading":0,"failed":[{"key":"long","message":"The clip does not fit in the memory kept for decoded clips (1 MiB in all)"}]})json").has_value();
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused);
  EXPECT_NE(log.find("[media] long.wav: The clip does not fit"), std::string::npos) << log;
  EXPECT_NE(served.shared().media->get("short"), nullptr);
  // Exactly the short clip's 48,000 × 2 × 2 bytes: the refused clip must give back whatever it
  // reserved, and the uploaded WAV bytes are not counted.
  EXPECT_EQ(served.shared().media->budget()->used(), 192'000u);
}
