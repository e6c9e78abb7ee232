/*
 * Sends controller numbers and values to a Channel as a MIDI stream would and reads the resulting
 * state back through its getters. Most cases start from a fresh channel, because bank, parameter
 * selection and data entry mode carry over from one message to the next. The later tests build up
 * such state on purpose, and there the order of the messages decides the result.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

using keldra::Channel;
using keldra::DataEntryMode;

TEST(Channel, StartsWithTheGeneralMidiDefaults) {
  const Channel melodic(0), drums(9);
  EXPECT_EQ(melodic.bank_number(), 0);
  EXPECT_FALSE(melodic.percussion());
  EXPECT_EQ(drums.bank_number(), 128);
  EXPECT_TRUE(drums.percussion());
  // These values carry the MSB in their upper seven bits: 12800 is 100 << 7, 8192 is 64 << 7,
  // 16256 is 127 << 7, and the bend range of 256 is 2 << 7, two semitones.
  EXPECT_EQ(melodic.volume(), 12800);
  EXPECT_EQ(melodic.pan(), 8192);
  EXPECT_EQ(melodic.expression(), 16256);
  EXPECT_EQ(melodic.pitch_bend_range(), 256);
  EXPECT_EQ(melodic.fine_tune(), 8192);
  // Two seven-bit halves reach at most 16383, so 0xFFFF cannot be a selected parameter and stands
  // for none.
  EXPECT_EQ(melodic.rpn_number(), 0xFFFF);
  EXPECT_EQ(melodic.reverb_send(), 40);
  EXPECT_EQ(melodic.chorus_send(), 0);
  EXPECT_EQ(melodic.data_entry_mode(), DataEntryMode::none);
  EXPECT_FALSE(melodic.hold_pedal());
}

// Controller 0 sets the bank, and channel 9 adds 128 to it: value 2 gives 130 there, while value 5
// on channel 3 stays 5.
TEST(Channel, BankSelectAddsTheDrumBankOnThePercussionChannel) {
  struct Case {
    int channel, value, bank;
  };
  for (const auto& c : {Case{9, 0, 128}, Case{0, 0, 0}, Case{9, 2, 130}, Case{3, 5, 5}}) {
    Channel channel(c.channel);
    channel.control_change_rt(0, c.value);
    EXPECT_EQ(channel.bank_number(), c.bank) << c.channel << " " << c.value;
  }
  Channel channel(0);
  channel.control_change_rt(0, 7);
  channel.control_change_rt(32, 3);  // bank select LSB is ignored
  EXPECT_EQ(channel.bank_number(), 7);
}

TEST(Channel, FourteenBitControllersSetTheirMsbAndLsbApart) {
  struct Case {
    int msb_controller, lsb_controller;
    // A pointer to the getter lets one loop check four controller pairs.
    std::uint16_t (Channel::*read)() const noexcept;
  };
  for (const auto& c : {Case{1, 33, &Channel::modulation}, Case{7, 39, &Channel::volume},
                        Case{10, 42, &Channel::pan}, Case{11, 43, &Channel::expression}}) {
    Channel channel(0);
    channel.control_change_rt(c.msb_controller, 64);
    channel.control_change_rt(c.lsb_controller, 5);
    // 64 and 5 give 8197. A new MSB of 3 then gives 389, because each half is replaced without
    // touching the other.
    EXPECT_EQ((channel.*c.read)(), (64 << 7) | 5) << c.msb_controller;
    channel.control_change_rt(c.msb_controller, 3);  // the LSB stays
    EXPECT_EQ((channel.*c.read)(), (3 << 7) | 5) << c.msb_controller;
  }
}

// Controllers 101 and 100 select a registered parameter, 99 and 98 a non-registered one, and 6 and
// 38 carry the data MSB and LSB. Each case sends its messages in order to a fresh channel and
// checks all three parameters, so a write to the wrong one shows up too.
TEST(Channel, DataEntryActsOnlyOnRegisteredParameters) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> controllers;
    std::uint16_t bend_range, fine_tune;
    std::int16_t coarse_tune;
  };
  // Coarse tune is the data MSB less 64: 66 gives 2 and 40 gives -24. In "nrpn after rpn" a lone
  // 98 must be enough to leave the registered mode; otherwise the 12 would change the bend range.
  const Case cases[] = {
      {"no mode", {{6, 12}, {38, 30}}, 256, 8192, 0},
      {"nrpn", {{99, 0}, {98, 0}, {6, 12}}, 256, 8192, 0},
      {"nrpn after rpn", {{101, 0}, {100, 0}, {98, 1}, {6, 12}}, 256, 8192, 0},
      {"bend range", {{101, 0}, {100, 0}, {6, 12}}, 12 << 7, 8192, 0},
      {"bend range cents", {{101, 0}, {100, 0}, {6, 1}, {38, 50}}, (1 << 7) | 50, 8192, 0},
      {"fine tune", {{101, 0}, {100, 1}, {6, 80}, {38, 3}}, 256, (80 << 7) | 3, 0},
      {"coarse tune", {{101, 0}, {100, 2}, {6, 66}}, 256, 8192, 2},
      {"coarse tune down", {{101, 0}, {100, 2}, {6, 40}}, 256, 8192, -24},
      {"coarse tune fine part ignored", {{101, 0}, {100, 2}, {38, 66}}, 256, 8192, 0},
      {"unknown rpn", {{101, 0}, {100, 5}, {6, 66}, {38, 1}}, 256, 8192, 0},
      {"null rpn", {{101, 127}, {100, 127}, {6, 66}}, 256, 8192, 0},
  };
  for (const auto& c : cases) {
    Channel channel(0);
    for (const auto& [controller, value] : c.controllers) channel.control_change_rt(controller, value);
    EXPECT_EQ(channel.pitch_bend_range(), c.bend_range) << c.name;
    EXPECT_EQ(channel.fine_tune(), c.fine_tune) << c.name;
    EXPECT_EQ(channel.coarse_tune(), c.coarse_tune) << c.name;
  }
}

TEST(Channel, ResetAllControllersKeepsBankPatchVolumePanSendsAndTunings) {
  Channel channel(0);
  // Values unlike the defaults, so that a kept value and a reset one can be told apart. The last
  // three messages set the bend range to 7 semitones and leave the channel in the registered mode.
  for (const auto& [controller, value] : std::initializer_list<std::pair<int, int>>{
           {0, 3}, {1, 90}, {7, 50}, {10, 20}, {11, 60}, {64, 127}, {91, 10}, {93, 20},
           {101, 0}, {100, 0}, {6, 7}}) {
    channel.control_change_rt(controller, value);
  }
  channel.set_patch_rt(42);
  channel.set_pitch_bend_rt(0, 100);
  channel.reset_all_controllers_rt();

  EXPECT_EQ(channel.modulation(), 0);
  EXPECT_EQ(channel.expression(), 16256);
  EXPECT_EQ(channel.rpn_number(), 0xFFFF);
  EXPECT_FALSE(channel.hold_pedal());
  EXPECT_EQ(channel.pitch_bend(), 0.0f);
  EXPECT_EQ(channel.bank_number(), 3);
  EXPECT_EQ(channel.patch_number(), 42);
  EXPECT_EQ(channel.volume(), 50 << 7);
  EXPECT_EQ(channel.pan(), 20 << 7);
  EXPECT_EQ(channel.reverb_send(), 10);
  EXPECT_EQ(channel.chorus_send(), 20);
  EXPECT_EQ(channel.pitch_bend_range(), 7 << 7);
  EXPECT_EQ(channel.data_entry_mode(), DataEntryMode::rpn);  // the mode stays, the number does not
  // Data entry right after the reset finds the registered mode but no selected parameter, so the
  // range must stay at 7 << 7 and not become 12 << 7.
  channel.control_change_rt(6, 12);
  EXPECT_EQ(channel.pitch_bend_range(), 7 << 7);
}

TEST(Channel, PitchBendHoldPedalAndDerivedValues) {
  Channel channel(0);
  // The low byte comes first. The bend is the 14-bit value / 8192 - 1: {0, 96} is 12288 and gives
  // 0.5, and the highest value, 16383, stays just below 1. Keep {0, 96} last, as the offset
  // checked below uses that bend.
  const std::pair<std::pair<int, int>, float> bends[] = {
      {{0, 64}, 0.0f}, {{0, 0}, -1.0f}, {{127, 127}, 8191.0f / 8192}, {{0, 96}, 0.5f}};
  for (const auto& [bytes, bend] : bends) {
    channel.set_pitch_bend_rt(bytes.first, bytes.second);
    EXPECT_EQ(channel.pitch_bend(), bend);
  }
  // A range of 2 semitones and 50 cents, bent half way up: 1.25 semitones.
  for (const auto& [controller, value] : std::initializer_list<std::pair<int, int>>{
           {101, 0}, {100, 0}, {6, 2}, {38, 50}, {101, 0}, {100, 2}, {6, 63}, {1, 127}, {33, 127}}) {
    channel.control_change_rt(controller, value);
  }
  EXPECT_FLOAT_EQ(channel.pitch_bend_offset(), 1.25f);
  // Coarse tune 63 is one semitone down, and the untouched fine tune of 8192 is the middle and
  // adds nothing.
  EXPECT_FLOAT_EQ(channel.tune(), -1.0f);
  EXPECT_FLOAT_EQ(channel.vibrato_depth(), 50.0f);

  // The pedal counts as down from 64 on; 63 and 64 check both sides of that limit.
  for (const auto& [value, down] : {std::pair{63, false}, {64, true}, {127, true}, {0, false}}) {
    channel.control_change_rt(64, value);
    EXPECT_EQ(channel.hold_pedal(), down) << value;
  }
}
