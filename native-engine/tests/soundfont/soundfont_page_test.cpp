// The SoundFont service as a page meets it: "SFNT" frames over a real WebSocket connection and the
// SoundFont status in the hello messages that follow.
#include "soundfont/soundfont.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keldra/tests/support/bank_builder.hpp"
#include "support/jack_server.hpp"
#include "support/pitch.hpp"
#include "support/served_engine.hpp"

using test_support::eventually;
using test_support::Page;
using test_support::ServedEngine;

namespace {

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A binary frame as a page sends a SoundFont: the tag, a header length and a header (both
// skipped), then the bank.
std::string sfnt_frame(const std::string& bank, const std::string& header = "{}") {
  std::string frame = "SFNT";
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(header.size() >> shift));
  return frame + header + bank;
}

std::string state_text(const std::string& state) { return R"("soundFont":{"state":")" + state + "\""; }

// Reads hellos until one shows `state`; the SoundFont states shown on the way, in order and
// without repeats. Empty when the connection ended or the deadline passed first.
std::vector<std::string> states_until(Page& page, const std::string& state,
                                      std::chrono::seconds deadline = std::chrono::seconds(600)) {
  std::vector<std::string> seen;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto hello = page.read_type("hello");
    if (!hello) {
      if (!page.open()) return {};
      continue;  // no hello for a while: a conversion on a loaded machine can take longer than that
    }
    for (const char* s : {"missing", "loading", "ready", "failed"})
      if (hello->find(state_text(s)) != std::string::npos && (seen.empty() || seen.back() != s)) seen.push_back(s);
    if (!seen.empty() && seen.back() == state) return seen;
  }
  return {};
}

const std::filesystem::path timgm_bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const std::filesystem::path musescore = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";

// The loudest sample either channel of the probe recorded.
float loudest(test_support::JackProbe& probe) {
  float peak = 0;
  for (int channel = 0; channel < 2; ++channel)
    for (float sample : probe.recorded(channel)) peak = std::max(peak, std::fabs(sample));
  return peak;
}

// A bank whose one preset plays a sine of 440 Hz at key 69: 100 points a period, recorded at 44000
// points a second, looped over whole periods.
std::string sine_bank() {
  bank_builder::BankModel model;
  std::vector<std::int16_t> points(10000 + 46, 0);
  for (std::size_t i = 0; i < 10000; ++i)
    points[i] = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 100.0));
  model.sample_data = bank_builder::points_to_bytes(points);
  model.samples.push_back({"sine", 0, 10000, 0, 10000, 44000, 69, 0, 0, 1});
  model.instruments.push_back({"sine", {bank_builder::ZoneSpec{{{54, 1}, {bank_builder::sample_id, 0}}, {}}}});
  model.presets.push_back({"sine", 0, 0, {bank_builder::ZoneSpec{{{bank_builder::instrument, 0}}, {}}}});
  const auto bytes = bank_builder::build(model).bytes();
  return {bytes.begin(), bytes.end()};
}

using test_support::frequency_of;

// Plays A4 on the live General MIDI instrument and gives the frequency the output sounds, measured
// over half a second once it is heard.
double live_a4(Page& page, test_support::JackProbe& probe, double rate) {
  if (!page.send(R"({"type":"useGm","program":0,"bank":0})")) return 0;
  if (!page.send(R"({"type":"noteOn","pitch":69,"velocity":110})")) return 0;
  if (!eventually([&] { return loudest(probe) > 0.01f; }, std::chrono::seconds(30))) return 0;
  probe.clear();
  if (!probe.wait_for_frames(static_cast<std::size_t>(rate / 2), std::chrono::seconds(30))) return 0;
  const double frequency = frequency_of(probe.recorded(0), rate);
  page.send(R"({"type":"noteOff","pitch":69})");
  return frequency;
}

bool output_runs_at(native_engine::server::Shared& shared, std::uint32_t rate) {
  return eventually([&] { return (*shared.audio.info->lock())->sample_rate == rate; }, std::chrono::seconds(60));
}

}  // namespace

// The bank arrives while no output runs (as the cached bank does at start before the sound server
// is up); the output then opens at 44.1 kHz, not the 48 kHz the bank's player was first built for.
TEST(SoundFontPage, ABankInstalledWithoutAnOutputPlaysInTuneAtTheRateTheOutputOpensAt) {
  test_support::JackServer server(44100, 256);
  server.stop();  // the engine looks for this server, which is not there yet
  ServedEngine engine(test_support::local_dev());
  auto& shared = engine.shared();
  Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send_binary(sfnt_frame(sine_bank())));
  ASSERT_FALSE(states_until(page, "ready").empty());
  ASSERT_EQ((*shared.audio.info->lock())->sample_rate, 0u) << "an output opened before the server was there";

  server.start();
  ASSERT_TRUE(shared.audio.restart(std::nullopt, 256));
  ASSERT_TRUE(output_runs_at(shared, 44100));
  test_support::JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune:") == 2; }));
  EXPECT_NEAR(live_a4(page, probe, 44100), 440.0, 2.0);
}

// The output changes its rate while a bank's player is on its way to the audio thread: the test
// holds the audio state, so that the player built for 48 kHz still waits when the output reopens
// at 44.1 kHz.
TEST(SoundFontPage, ABankInstalledWhileTheOutputChangesItsRatePlaysInTune) {
  auto first = std::make_unique<test_support::JackServer>(48000, 256);
  ServedEngine engine(test_support::local_dev());
  auto& shared = engine.shared();
  ASSERT_TRUE(output_runs_at(shared, 48000));
  Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  {
    auto held = shared.audio.state->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(page.send_binary(sfnt_frame(sine_bank())));
    ASSERT_TRUE(eventually([&] {
      return (*shared.settings.lock())->soundfont ==
             native_engine::protocol::SoundFontInfo{native_engine::protocol::SoundFontInfo::Ready{}};
    }));
    first->stop();  // no buffer at 48 kHz takes the player any more
  }
  test_support::JackServer second(44100, 256);
  ASSERT_TRUE(shared.audio.restart(std::nullopt, 256));
  ASSERT_TRUE(output_runs_at(shared, 44100));
  test_support::JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune:") == 2; }));
  EXPECT_NEAR(live_a4(page, probe, 44100), 440.0, 2.0);
}

TEST(SoundFontPage, AGeneralMidiNoteAndAGeneralMidiLaneAreHeardOnTheOutput) {
  if (!std::filesystem::exists(timgm_bank)) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  test_support::JackServer server(48000, 256);
  ServedEngine engine(test_support::local_dev());
  auto& shared = engine.shared();
  ASSERT_TRUE(eventually([&] { return (*shared.audio.info->lock())->sample_rate == 48000; }));
  test_support::JackProbe probe("listener");
  ASSERT_TRUE(eventually([&] { return probe.listen_to("orvalune:") == 2; }));

  Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send_binary(sfnt_frame(read_text(timgm_bank))));
  ASSERT_FALSE(states_until(page, "ready").empty());
  ASSERT_TRUE(page.send(R"({"type":"useGm","program":0,"bank":0})"));
  ASSERT_EQ(page.read_first({R"({"type":"hello",)"}).size(), 1u);
  probe.clear();
  ASSERT_TRUE(probe.wait_for_frames(4800, std::chrono::seconds(20)));
  EXPECT_EQ(loudest(probe), 0.0f) << "nothing plays before the note";

  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":60,"velocity":110})"));
  EXPECT_TRUE(eventually([&] { return loudest(probe) > 0.01f; }, std::chrono::seconds(20)));
  ASSERT_TRUE(page.send(R"({"type":"noteOff","pitch":60})"));
  ASSERT_TRUE(page.send(R"({"type":"allNotesOff"})"));

  // A project lane of kind "gm" plays the same bank while the transport runs.
  ASSERT_TRUE(page.send(R"({"type":"setProject","project":{"lanes":[{"id":"piano","gain":1,"pan":0,"mute":false,)"
                        R"("solo":false,"instrument":{"kind":"gm","program":0,"bank":0},"notes":[[0.0,4.0,64,110]]}]}})"));
  ASSERT_TRUE(eventually([&] { return (*shared.project.document.lock())->has_value(); }));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the note's release dies away
  probe.clear();
  ASSERT_TRUE(probe.wait_for_frames(2400, std::chrono::seconds(20)));
  EXPECT_LT(loudest(probe), 0.01f) << "the transport stands: the lane is silent";
  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  EXPECT_TRUE(eventually([&] { return loudest(probe) > 0.01f; }, std::chrono::seconds(20)));
}

TEST(SoundFontPage, UploadsShowLoadingThenReadyAndADamagedBankFailsKeepingThePreviousOne) {
  if (!std::filesystem::exists(timgm_bank)) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  ServedEngine engine(test_support::local_dev());
  Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  auto first = page.read_type("hello");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(state_text("missing")), std::string::npos) << *first;

  auto& shared = engine.shared();
  const auto before = shared.pages.hello_generation->load();
  ASSERT_TRUE(page.send_binary(sfnt_frame(read_text(timgm_bank))));
  const auto seen = states_until(page, "ready");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "ready");
  // A fast bank may go from loading to ready within one publish tick; the counter saw both.
  EXPECT_GE(shared.pages.hello_generation->load(), before + 2);
  const auto installed = shared.audio.sound->get().font;
  ASSERT_TRUE(installed);
  EXPECT_GE(installed->presets().size(), 128u);

  // The page then plays General MIDI: both are taken without an error.
  ASSERT_TRUE(page.send(R"({"type":"useGm","program":0,"bank":0})"));
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":60,"velocity":100})"));
  auto chosen = page.read_type("hello");
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->find(R"("instrument":{"kind":"gm","program":0,"bank":0})"), std::string::npos) << *chosen;

  // A bank the reader refuses: failed with the reader's text; the previous bank still plays.
  auto damaged = bank_builder::build(bank_builder::BankModel::tiny());
  damaged.remove("pgen");
  const auto bytes = damaged.bytes();
  ASSERT_TRUE(page.send_binary(sfnt_frame(std::string(bytes.begin(), bytes.end()))));
  ASSERT_FALSE(states_until(page, "failed").empty());
  EXPECT_EQ((*shared.settings.lock())->soundfont,
            (native_engine::protocol::SoundFontInfo{native_engine::protocol::SoundFontInfo::Failed{
                "The SoundFont does not load: the 'PGEN' sub-chunk was not found"}}));
  EXPECT_EQ(shared.audio.sound->get().font, installed);
  EXPECT_EQ(read_text(*native_engine::soundfont::cache_file()), read_text(timgm_bank));
}

TEST(SoundFontPage, AnSf3BankIsConvertedWhilePagesSeeLoading) {
  if (!std::filesystem::exists(musescore)) GTEST_SKIP() << "musescore-general-soundfont-small is not installed";
  ServedEngine engine(test_support::local_dev());
  Page page(engine.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));
  ASSERT_TRUE(page.send_binary(sfnt_frame(read_text(musescore))));
  // The conversion takes seconds, so the loading state is seen on its own.
  auto seen = states_until(page, "ready");
  if (!seen.empty() && seen.front() == "missing") seen.erase(seen.begin());  // a hello of the start-up
  EXPECT_EQ(seen, (std::vector<std::string>{"loading", "ready"}));
  const auto font = engine.shared().audio.sound->get().font;
  ASSERT_TRUE(font);
  EXPECT_GE(font->presets().size(), 128u);
  // The bank plays once "ready" is seen; its file for the next start is written after it, whole
  // or not at all (it is renamed into place).
  const auto file = *native_engine::soundfont::cache_file();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  const auto cached = read_text(file);
  EXPECT_EQ(cached.substr(0, 4), "RIFF");
  EXPECT_EQ(cached.substr(8, 4), "sfbk");
}
