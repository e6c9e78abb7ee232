#include "voice_collection.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "synth_bank.hpp"
#include "support/alloc_guard.hpp"

using keldra::Channel;
using keldra::RegionPair;
using keldra::Voice;
using keldra::VoiceCollection;

namespace {

const keldra::SynthesizerSettings pool_settings{.sample_rate = 48000, .block_size = 64, .maximum_polyphony = 8};

// One instrument whose regions each put a voice into one envelope stage for a long time.
enum StageZone { long_delay, long_attack, long_hold, long_decay, long_release, exclusive, other_exclusive };

bank_builder::BankModel stage_bank() {
  auto bank = keldra_test::square_bank();
  auto& zones = bank.instruments[0].zones;
  zones.clear();
  const std::vector<std::pair<std::uint16_t, std::int16_t>> generators[] = {
      {{33, 1200}}, {{34, 1200}}, {{35, 1200}}, {{36, 1200}, {37, 60}}, {{38, 1200}}, {{57, 1}}, {{57, 2}}};
  for (const auto& g : generators) {
    auto zone_generators = g;
    zone_generators.insert(zone_generators.begin(), {54, 1});
    zones.push_back(keldra_test::instrument_zone(zone_generators));
  }
  return bank;
}

struct Pool {
  Pool() : bank(keldra_test::load(stage_bank())), voices(pool_settings) {
    for (int i = 0; i < 16; ++i) channels.emplace_back(i);
  }
  // Starts a note of `zone` on `channel` in the voice the pool gives.
  Voice& play(StageZone zone, int channel = 0) {
    const auto& region = bank->instruments()[0].regions[zone];
    const RegionPair pair(bank->presets()[0].regions[0], region, 60, 100);
    test_support::AllocGuard guard;
    voices.begin_note_on_rt();  // each play is a note-on of its own
    Voice* voice = voices.request_new(region, channel);
    voice->start(pair, channel, 60, 100);
    return *voice;
  }
  void process(int blocks) {
    test_support::AllocGuard guard;
    for (int b = 0; b < blocks; ++b)
      for (Voice& voice : voices.get_active_voices()) voice.process(bank->wave_data(), channels);
  }
  std::ptrdiff_t index_of(const Voice& voice) { return &voice - voices.get_active_voices().data(); }

  std::shared_ptr<const keldra::SoundFont> bank;
  std::vector<Channel> channels;
  VoiceCollection voices;
};

}  // namespace

TEST(VoiceCollection, HandsOutFreeVoicesInOrder) {
  Pool pool;
  EXPECT_EQ(pool.voices.capacity(), 8u);
  for (std::ptrdiff_t i = 0; i < 8; ++i) {
    EXPECT_EQ(pool.index_of(pool.play(long_hold)), i);
    EXPECT_EQ(pool.voices.active_count(), static_cast<std::size_t>(i + 1));
  }
}

TEST(VoiceCollection, StealsTheLowestEnvelopeStageThenTheOldest) {
  Pool pool;
  pool.play(long_hold);  // 0, the older hold
  pool.process(2);
  for (StageZone zone : {long_delay, long_attack, long_hold, long_decay, long_release, long_delay, long_attack})
    pool.play(zone);
  pool.voices.get_active_voices()[5].request_release_rt();
  pool.process(10);

  // Release, decay, hold (older first), attack (the same age: the first), delay; each stolen voice
  // restarts in a long delay, the highest priority, and is the youngest.
  for (const std::ptrdiff_t expected : {5, 4, 0, 3, 2, 7, 1, 6})
    EXPECT_EQ(pool.index_of(pool.play(long_delay)), expected);
  EXPECT_EQ(pool.voices.active_count(), 8u);
}

TEST(VoiceCollection, StealsASilencedVoiceFirst) {
  Pool pool;
  for (int i = 0; i < 8; ++i) pool.play(long_release);
  pool.process(1);
  for (Voice& voice : pool.voices.get_active_voices()) voice.request_release_rt();
  pool.process(5);  // all in their release: priorities just below 1
  pool.voices.get_active_voices()[6].silence_rt();
  EXPECT_EQ(pool.index_of(pool.play(long_delay)), 6);
}

TEST(VoiceCollection, AnExclusiveClassTakesOverItsVoiceOnTheSameChannelOnly) {
  Pool pool;
  Voice& first = pool.play(exclusive, 0);
  pool.process(3);
  Voice& second = pool.play(exclusive, 0);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(pool.voices.active_count(), 1u);
  EXPECT_EQ(second.voice_length(), 0u);  // restarted

  pool.play(exclusive, 1);         // another channel
  pool.play(other_exclusive, 0);   // another class
  pool.play(long_hold, 0);         // no class
  pool.play(long_hold, 0);
  EXPECT_EQ(pool.voices.active_count(), 5u);
}

TEST(VoiceCollection, RemovingSwapsTheLastActiveVoiceIn) {
  Pool pool;
  for (StageZone zone : {long_delay, long_attack, exclusive}) pool.play(zone);
  {
    test_support::AllocGuard guard;
    pool.voices.remove_at_rt(0);
  }
  ASSERT_EQ(pool.voices.active_count(), 2u);
  EXPECT_EQ(pool.voices.get_active_voices()[0].exclusive_class(), 1);
  pool.voices.clear_rt();
  EXPECT_EQ(pool.voices.active_count(), 0u);
}
