#include "soundfont/soundfont.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "keldra/tests/support/bank_builder.hpp"
#include "binary_reader.hpp"
#include "project/player/render.hpp"
#include "server/server.hpp"
#include "soundfont/sf3.hpp"
#include "soundfont_bank.hpp"
#include "support/ogg_vorbis_writer.hpp"
#include "support/alloc_guard.hpp"
#include "support/read_record.hpp"
#include "support/scoped_env.hpp"
#include "support/test_engine.hpp"

namespace soundfont = native_engine::soundfont;
namespace bb = bank_builder;
using Status = native_engine::protocol::SoundFontInfo;
using test_support::EngineOptions;
using test_support::eventually;
using test_support::TestEngine;

namespace {

const std::filesystem::path timgm = "/usr/share/sounds/sf2/TimGM6mb.sf2";

Status status_of(native_engine::server::Shared& shared) { return (*shared.settings.lock())->soundfont; }

std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string bank_name_of(const std::vector<std::uint8_t>& bytes) {
  keldra::BinaryReader reader(bytes);
  auto bank = keldra::SoundFont::create(reader);
  return bank ? bank->info().bank_name : "(does not read: " + bank.error().text() + ")";
}

std::string installed_name(native_engine::server::Shared& shared) {
  auto font = shared.audio.sound->get().font;
  return font ? font->info().bank_name : "(none)";
}

// A tiny SoundFont 2 bank named `name`.
bb::Bytes tiny_bank(const std::string& name) {
  auto model = bb::BankModel::tiny();
  model.name = name;
  return bb::build(model).bytes();
}

// A tiny SF3 bank: its one sample is an Ogg Vorbis stream of a sine tone.
bb::Bytes tiny_sf3(const std::string& name) {
  std::vector<std::int16_t> points(2000);
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = static_cast<std::int16_t>(12000 * std::sin(0.05 * double(i)));
  const auto stream = ogg_vorbis_writer::encode({points});
  auto model = bb::BankModel::tiny();
  model.name = name;
  model.sample_data = stream;
  model.sample_data.resize(stream.size() + stream.size() % 2, 0);
  model.samples = {{"ogg", 0, static_cast<std::uint32_t>(stream.size()), 100, 1900, 44100, 60, 0, 0, 0x0001 | 0x10}};
  return bb::build(model).bytes();
}

// An SF3 bank named `name` whose one sample decodes to `count` points.
bb::Bytes sf3_of(const std::string& name, std::size_t count) {
  std::vector<std::int16_t> points(count);
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = static_cast<std::int16_t>(12000 * std::sin(0.05 * double(i)));
  const auto stream = ogg_vorbis_writer::encode({points});
  auto model = bb::BankModel::tiny();
  model.name = name;
  model.sample_data = stream;
  model.sample_data.resize(stream.size() + stream.size() % 2, 0);
  model.samples = {{"ogg", 0, static_cast<std::uint32_t>(stream.size()), 100, 1900, 44100, 60, 0, 0, 0x0001 | 0x10}};
  return bb::build(model).bytes();
}

// A SoundFont 2 bank named `name` whose one sample holds `count` points.
bb::Bytes sf2_of(const std::string& name, std::size_t count) {
  auto model = bb::BankModel::tiny();
  model.name = name;
  model.sample_data.assign(2 * (count + 46), 0);
  model.samples = {{"long", 0, static_cast<std::uint32_t>(count), 10, 90, 44100, 60, 0, 0, 1}};
  return bb::build(model).bytes();
}

// A bank that passes the conversion's look at the RIFF form but that the bank reader refuses.
bb::Bytes damaged_bank() {
  auto bank = bb::build(bb::BankModel::tiny());
  bank.remove("pgen");
  return bank.bytes();
}

}  // namespace

TEST(SoundFontService, RefusedUploadsFailWithTheirTextAndAskNothingElse) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto before = shared.pages.hello_generation->load();
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'a', 'n', 'k', 0, 0};
  soundfont::upload(shared.soundfont_link(), junk);
  const auto status = status_of(shared);
  ASSERT_TRUE(std::holds_alternative<Status::Failed>(status.kind));
  EXPECT_FALSE(std::get<Status::Failed>(status.kind).message.empty());
  EXPECT_EQ(shared.pages.hello_generation->load(), before + 2);  // loading, then failed
  EXPECT_FALSE(std::filesystem::exists(*soundfont::cache_file()));
}

TEST(SoundFontService, AnUploadedBankIsInstalledKeptAndLoadedAtTheNextStart) {
  if (!std::filesystem::exists(timgm)) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto bytes = read_file(timgm);
  soundfont::upload(shared.soundfont_link(), bytes);
  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
  EXPECT_TRUE(shared.audio.sound->get().font);
  EXPECT_EQ(read_file(*soundfont::cache_file()), bytes);

  // The same folders: a fresh load of the cache installs it again.
  (*shared.settings.lock())->soundfont = {Status::Missing{}};
  soundfont::load_cached(shared.soundfont_link());
  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
}

// Writes killed half way left their temporary files; the start-up load removes those and nothing
// else of the folder, whether or not a cache file is there.
TEST(SoundFontService, TheStartUpLoadRemovesTemporariesOfKilledCacheWrites) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto cache = *soundfont::cache_file();
  std::filesystem::create_directories(cache.parent_path());
  const auto write = [](const std::filesystem::path& path) { std::ofstream(path, std::ios::binary) << "x"; };
  for (const char* name : {".gm.sf2.partial-a1B2c3", ".gm.sf2.partial-Zz09xy"}) write(cache.parent_path() / name);
  // A user's own files beside the cache stay, whatever their names look like.
  const std::vector<std::string> kept{"gm.sf2.backup", "gm.sf2.a1B2c3", "gm.sf2.notes.txt", "gm.sf2.",
                                      ".gm.sf2.partial-a1B2c", ".gm.sf2.partial-a1B2c3d", ".gm.sf2.partial-a1 B2c",
                                      ".other.sf2.partial-a1B2c3"};
  for (const auto& name : kept) write(cache.parent_path() / name);
  soundfont::load_cached(shared.soundfont_link());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(cache.parent_path()))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  auto expected = kept;
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(status_of(shared), Status{Status::Missing{}});
}

TEST(SoundFontService, WithoutACacheFileTheStartUpLoadDoesNothing) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto before = shared.pages.hello_generation->load();
  soundfont::load_cached(shared.soundfont_link());
  EXPECT_EQ(status_of(shared), Status{Status::Missing{}});
  EXPECT_EQ(shared.pages.hello_generation->load(), before);
}

TEST(SoundFontService, AnSf3UploadIsKeptAsSf2ThatTheNextStartLoadsAsItIs) {
  bb::Bytes cached;
  {
    TestEngine first;
    ASSERT_TRUE(first.settled());
    soundfont::upload(first.shared().soundfont_link(), tiny_sf3("compressed"));
    ASSERT_EQ(status_of(first.shared()), Status{Status::Ready{}});
    cached = read_file(*soundfont::cache_file());
  }
  ASSERT_EQ(bank_name_of(cached), "compressed");
  const auto again = native_engine::sf3::convert_or_none(cached);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the cache holds SoundFont 2 samples, nothing left to convert";

  // A new engine on folders that hold the cache loads it on its start-up thread.
  testing::internal::CaptureStdout();
  TestEngine second(EngineOptions{.data_files = {{"orvalune-native-engine/gm.sf2", as_text(cached)}}});
  auto& shared = second.shared();
  ASSERT_TRUE(eventually([&] { return status_of(shared) == Status{Status::Ready{}}; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(installed_name(shared), "compressed");
  EXPECT_NE(out.find("[gm] SoundFont ready · 1 sounds\n"), std::string::npos) << out;
  EXPECT_EQ(read_file(*soundfont::cache_file()), cached) << "the start-up load does not write the file";
}

TEST(SoundFontService, ABadCacheFileFailsTheStartUpLoadWithItsText) {
  TestEngine started(EngineOptions{.data_files = {{"orvalune-native-engine/gm.sf2", "RIFF"}}});
  auto& shared = started.shared();
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<Status::Failed>(status_of(shared).kind); }));
  EXPECT_EQ(std::get<Status::Failed>(status_of(shared).kind).message,
            "The SoundFont does not load: failed to fill whole buffer")
      << "read as it is, without the conversion's look at the form";
  EXPECT_FALSE(shared.audio.sound->get().font);
}

// A refused bank changes nothing that plays or is kept; a rebuild is still asked for.
TEST(SoundFontService, ARefusedUploadKeepsTheBankThatPlaysAndTheCache) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto good = tiny_bank("good");
  soundfont::upload(shared.soundfont_link(), good);
  ASSERT_EQ(status_of(shared), Status{Status::Ready{}});
  const auto installed = shared.audio.sound->get().font;

  struct Case {
    bb::Bytes upload;
    std::string message;
  } cases[] = {
      {damaged_bank(), "The SoundFont does not load: the 'PGEN' sub-chunk was not found"},
      {bb::Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, ""},  // the conversion's own text
  };
  for (const auto& c : cases) {
    const auto before = shared.pages.hello_generation->load();
    soundfont::upload(shared.soundfont_link(), c.upload);
    const auto status = status_of(shared);
    ASSERT_TRUE(std::holds_alternative<Status::Failed>(status.kind));
    const auto& message = std::get<Status::Failed>(status.kind).message;
    if (!c.message.empty()) EXPECT_EQ(message, c.message);
    else EXPECT_EQ(message, native_engine::sf3::convert_or_none(c.upload).error());
    EXPECT_EQ(shared.audio.sound->get().font, installed) << message;
    EXPECT_EQ(read_file(*soundfont::cache_file()), good) << message;
    EXPECT_GE(shared.pages.hello_generation->load(), before + 2) << message;
  }

  shared.audio.state->mark_broken();
  soundfont::upload(shared.soundfont_link(), tiny_bank("late"));
  EXPECT_EQ(status_of(shared), (Status{Status::Failed{"The engine is not running"}}));
  EXPECT_EQ(read_file(*soundfont::cache_file()), good);
}

TEST(SoundFontService, ACacheThatCannotBeWrittenCostsOnlyTheCache) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> block;  // given the cache file's path
  } cases[] = {
      {"the folder is a file", [](const std::filesystem::path& file) {
         std::filesystem::create_directories(file.parent_path().parent_path());
         std::ofstream(file.parent_path()) << "in the way";
       }},
      {"the file is a folder", [](const std::filesystem::path& file) {
         std::filesystem::create_directories(file / "held");
       }},
  };
  for (const auto& c : cases) {
    TestEngine started;
    ASSERT_TRUE(started.settled());
    auto& shared = started.shared();
    c.block(*soundfont::cache_file());
    testing::internal::CaptureStderr();
    soundfont::upload(shared.soundfont_link(), tiny_bank("unkept"));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_of(shared), Status{Status::Ready{}}) << c.what;
    EXPECT_EQ(installed_name(shared), "unkept") << c.what;
    EXPECT_NE(errors.find("[gm] could not keep the SoundFont for next time: "), std::string::npos) << c.what << errors;
    const auto folder = soundfont::cache_file()->parent_path();
    if (std::filesystem::is_directory(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "gm.sf2") << c.what << ": nothing half-written is left";
    }
  }
}

// A write that fails half-way (here: the file size limit) must leave the old cache whole.
TEST(SoundFontService, AWriteThatFailsHalfWayLeavesTheOldCacheWhole) {
  if (!std::filesystem::exists(timgm)) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto small = tiny_bank("small");
  soundfont::upload(shared.soundfont_link(), small);
  ASSERT_EQ(read_file(*soundfont::cache_file()), small);

  const auto big = read_file(timgm);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  testing::internal::CaptureStderr();
  soundfont::upload(shared.soundfont_link(), big);
  const std::string errors = testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
  EXPECT_NE(errors.find("[gm] could not keep the SoundFont for next time: File too large"), std::string::npos) << errors;
  EXPECT_EQ(read_file(*soundfont::cache_file()), small);
  for (const auto& entry : std::filesystem::directory_iterator(soundfont::cache_file()->parent_path()))
    EXPECT_EQ(entry.path().filename(), "gm.sf2");
}

// Uploads at the same moment: whichever bank is installed last is the one the cache holds, whole.
TEST(SoundFontService, UploadsAtTheSameMomentLeaveTheCacheHoldingTheInstalledBank) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto first = tiny_bank("first"), second = tiny_sf3("second");
  for (int round = 0; round < 10; ++round) {
    std::thread a([&] { soundfont::upload(shared.soundfont_link(), first); });
    std::thread b([&] { soundfont::upload(shared.soundfont_link(), second); });
    a.join();
    b.join();
    EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
    EXPECT_EQ(bank_name_of(read_file(*soundfont::cache_file())), installed_name(shared)) << "round " << round;
  }
}

// A General MIDI lane of a project plays the uploaded bank (offline mix with the engine's sound).
TEST(SoundFontService, AGeneralMidiLanePlaysTheUploadedBank) {
  if (!std::filesystem::exists(timgm)) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const char* const song = R"({"lanes": [{"id": "piano", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "instrument": {"kind": "gm", "program": 0, "bank": 0}, "notes": [[0.0, 0.5, 60, 100]]}]})";
  const auto given = test_support::read_ok<native_engine::project::ProjectSpec>(song);
  ASSERT_EQ(given.lanes.size(), 1u);
  const auto loudest = [&] {
    const auto sound = shared.audio.sound->get();
    auto wav = native_engine::render::render_mix(given, *shared.media, sound.font, sound.rate, {0.0, 0.5, 0.0},
                                                 [](float) { return true; });
    EXPECT_TRUE(wav && *wav);
    int peak = 0;
    for (std::size_t at = 44; wav && *wav && at + 2 < (**wav).size(); at += 3) {
      const auto& b = **wav;
      const int value = static_cast<std::int32_t>(b[at] << 8 | b[at + 1] << 16 | b[at + 2] << 24) >> 8;
      peak = std::max(peak, std::abs(value));
    }
    return peak;
  };
  EXPECT_EQ(loudest(), 0) << "no SoundFont yet: the lane is silent";
  soundfont::upload(shared.soundfont_link(), read_file(timgm));
  ASSERT_EQ(status_of(shared), Status{Status::Ready{}});
  EXPECT_GT(loudest(), 1000);
}

// A bank installed while the output plays reaches the render callback without the callback ever
// finding its state locked: the General MIDI player is built elsewhere and handed over.
TEST(SoundFontService, InstallingABankDuringPlaybackMissesNoBuffer) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  if ((*shared.audio.info->lock())->sample_rate != 0) GTEST_SKIP() << "an output of the machine renders as well";
  namespace audio = native_engine::audio;
  std::atomic<bool> stop{false};
  std::thread callback([&] {
    std::vector<float> out(2 * 256);
    while (!stop.load()) {
      audio::render_buffer(*shared.audio.state, out, std::chrono::nanoseconds(0), 2, 48000);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const auto misses_before = audio::LOCK_MISSES.load();
  soundfont::upload(shared.soundfont_link(), read_file(timgm));
  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few buffers take the update
  stop.store(true);
  callback.join();
  EXPECT_EQ(audio::LOCK_MISSES.load(), misses_before);
  auto state = shared.audio.state->lock();
  EXPECT_TRUE((*state)->gm) << "the live General MIDI player arrived";
  EXPECT_EQ((*state)->font, shared.audio.sound->get().font);
}

// The system has no room for a large block while a bank is converted or read: the upload fails
// with its text, and the service goes on as before (its lock usable, the old bank playing and
// kept, what it took freed: the Vorbis decoder too, which the leak check would find).
TEST(SoundFontService, AFailureWhileABankIsTakenEndsAsFailedAndTheNextUploadIsReady) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  soundfont::upload(shared.soundfont_link(), tiny_bank("before"));
  ASSERT_EQ(status_of(shared), Status{Status::Ready{}});

  struct Case {
    const char* what;
    bb::Bytes upload;
  } cases[] = {{"an SF3 sample decoded", sf3_of("decoded", 300000)}, {"a bank read", sf2_of("read", 300000)}};
  for (const auto& c : cases) {
    std::size_t refused = 0;
    {
      test_support::FailLargeAllocations no_room(256 << 10);
      soundfont::upload(shared.soundfont_link(), c.upload);
      refused = no_room.refused();
    }
    EXPECT_GT(refused, 0u) << c.what;
    EXPECT_EQ(status_of(shared), (Status{Status::Failed{"The SoundFont does not load: there is not enough memory for it"}}))
        << c.what;
    EXPECT_EQ(installed_name(shared), "before") << c.what;
    EXPECT_EQ(bank_name_of(read_file(*soundfont::cache_file())), "before") << c.what;
    EXPECT_FALSE(shared.audio.state->is_broken()) << c.what;
  }

  soundfont::upload(shared.soundfont_link(), tiny_sf3("after"));
  EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
  EXPECT_EQ(installed_name(shared), "after");
  EXPECT_EQ(bank_name_of(read_file(*soundfont::cache_file())), "after");
}

// With 1 MiB for a bank: an SF3 bank whose samples decode to 1.2 MB with their file, and a plain
// bank whose file and samples take as much, are refused before any block that large is taken; so
// is such a bank in the cache at start.
TEST(SoundFontService, ABankPastTheMemoryItMayTakeIsRefusedBeforeTheMemoryIsTaken) {
  test_support::ScopedEnv budget("ORVALUNE_ENGINE_SOUNDFONT_MEMORY", "1");
  const std::string refusal = "The SoundFont needs more memory than the engine gives a bank (1 MiB)";
  const auto plain = sf2_of("plain", 300000);
  {
    TestEngine started;
    ASSERT_TRUE(started.settled());
    auto& shared = started.shared();
    soundfont::upload(shared.soundfont_link(), tiny_sf3("small"));
    ASSERT_EQ(status_of(shared), Status{Status::Ready{}});
    struct Case {
      const char* what;
      bb::Bytes upload;
    } cases[] = {{"SF3", sf3_of("decoded", 300000)}, {"SoundFont 2", plain}};
    for (const auto& c : cases) {
      std::size_t refused = 0;
      {
        test_support::FailLargeAllocations none_that_large(1 << 20);
        soundfont::upload(shared.soundfont_link(), c.upload);
        refused = none_that_large.refused();
      }
      EXPECT_EQ(refused, 0u) << c.what;
      EXPECT_EQ(status_of(shared), (Status{Status::Failed{refusal}})) << c.what;
      EXPECT_EQ(installed_name(shared), "small") << c.what;
    }
    // Within it, the same conversion goes through.
    soundfont::upload(shared.soundfont_link(), sf3_of("within", 100000));
    EXPECT_EQ(status_of(shared), Status{Status::Ready{}});
  }
  TestEngine again(EngineOptions{.data_files = {{"orvalune-native-engine/gm.sf2", as_text(plain)}}});
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<Status::Failed>(status_of(again.shared()).kind); }));
  EXPECT_EQ(status_of(again.shared()), (Status{Status::Failed{refusal}}));
}

// An output opens at 44.1 kHz while the service waits to hand over a bank's player built for
// 48 kHz (the update ring is full): the player that plays is one for 44.1 kHz.
TEST(SoundFontService, AnOutputOpenedWhileABankWaitsForTheAudioThreadGetsAPlayerForItsRate) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  if ((*shared.audio.info->lock())->sample_rate != 0) GTEST_SKIP() << "an output of the machine renders as well";
  namespace project = native_engine::project;
  for (;;) {  // nothing drains the ring while no output runs
    project::ProjectUpdate filler{project::ProjectUpdate::Notes{project::NoteList{}, 0}};
    if (!shared.project.push_update(filler)) break;
  }
  std::thread upload([&] { soundfont::upload(shared.soundfont_link(), tiny_bank("tuned")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the player for 48 kHz is built
  if (auto state = shared.audio.state->lock()) (void)(*state)->prepare_for(44100);
  std::vector<float> out(2 * 256);
  const auto render = [&] { native_engine::audio::render_buffer(*shared.audio.state, out, {}, 2, 44100); };
  while (status_of(shared) != Status{Status::Ready{}}) render();
  upload.join();
  for (int i = 0; i < 4; ++i) render();
  auto state = shared.audio.state->lock();
  ASSERT_TRUE(state && (*state)->gm);
  EXPECT_EQ((*state)->gm->synthesizer().sample_rate(), 44100);
  EXPECT_EQ((*state)->font, shared.audio.sound->get().font);
  EXPECT_EQ((*state)->font->info().bank_name, "tuned");
}
