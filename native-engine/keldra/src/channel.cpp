/*
 * Decodes MIDI controller and pitch-bend values into the channel's packed fields, and computes
 * from them the tuning, bend and vibrato depth in pitch units. Parameter changes take two steps:
 * controllers 100 and 101 select a registered parameter, then controllers 6 and 38 write its two
 * halves. The selection stays in force between calls, so the order of controllers matters.
 */
#include "channel.hpp"

#include <algorithm>

namespace keldra {
namespace {

// MIDI data bytes carry 7 bits; anything above them is dropped.
constexpr std::uint16_t with_msb(std::uint16_t word, int value) noexcept {
  // Keeps the LSB already stored, so the two halves of a controller can arrive in either order.
  return static_cast<std::uint16_t>(((value & 0x7F) << 7) | (word & 0x7F));
}
constexpr std::uint16_t with_lsb(std::uint16_t word, int value) noexcept {
  return static_cast<std::uint16_t>((word & 0xFF80) | (value & 0x7F));
}
constexpr std::uint8_t send_level(int value) noexcept { return static_cast<std::uint8_t>(std::clamp(value, 0, 127)); }

}  // namespace

Channel::Channel(int index) noexcept
    : bank_number_(index == percussion_channel ? 128 : 0), percussion_(index == percussion_channel) {}

void Channel::control_change_rt(int controller, int value) noexcept {
  switch (controller) {
    // The offset keeps the percussion channel in banks from 128 up: value 0 selects bank 128 there
    // and bank 0 elsewhere.
    case 0: bank_number_ = value + (percussion_ ? 128 : 0); break;
    case 1: modulation_ = with_msb(modulation_, value); break;
    case 33: modulation_ = with_lsb(modulation_, value); break;
    case 6: data_entry_coarse(value); break;
    case 38: data_entry_fine_rt(value); break;
    case 7: volume_ = with_msb(volume_, value); break;
    case 39: volume_ = with_lsb(volume_, value); break;
    case 10: pan_ = with_msb(pan_, value); break;
    case 42: pan_ = with_lsb(pan_, value); break;
    case 11: expression_ = with_msb(expression_, value); break;
    case 43: expression_ = with_lsb(expression_, value); break;
    case 64: hold_pedal_ = value > 63; break;
    case 91: reverb_send_ = send_level(value); break;
    case 93: chorus_send_ = send_level(value); break;
    // The NRPN number is not stored. Changing the mode is enough to keep later data entry from
    // altering the registered parameter selected before.
    case 98:
    case 99: data_entry_mode_ = DataEntryMode::nrpn; break;
    case 100:
      rpn_number_ = with_lsb(rpn_number_, value);
      data_entry_mode_ = DataEntryMode::rpn;
      break;
    case 101:
      rpn_number_ = with_msb(rpn_number_, value);
      data_entry_mode_ = DataEntryMode::rpn;
      break;
    default: break;  // bank select LSB (32) among others
  }
}

void Channel::set_pitch_bend_rt(int lsb, int msb) noexcept {
  // The centre, 8192, gives 0; the ends, 0 and 16383, give -1 and just under 1.
  const int value = (lsb & 0x7F) | ((msb & 0x7F) << 7);
  pitch_bend_ = static_cast<float>(value - 8192) / 8192.0f;
}

void Channel::data_entry_coarse(int value) noexcept {
  if (data_entry_mode_ != DataEntryMode::rpn) return;
  switch (rpn_number_) {
    case 0: pitch_bend_range_ = with_msb(pitch_bend_range_, value); break;
    case 1: fine_tune_ = with_msb(fine_tune_, value); break;
    // Biased by 64, so 64 means no shift and the range is -64 to 63 semitones. This parameter has
    // no LSB case.
    case 2: coarse_tune_ = static_cast<std::int16_t>((value & 0x7F) - 64); break;
    default: break;
  }
}

void Channel::data_entry_fine_rt(int value) noexcept {
  if (data_entry_mode_ != DataEntryMode::rpn) return;
  switch (rpn_number_) {
    case 0: pitch_bend_range_ = with_lsb(pitch_bend_range_, value); break;
    case 1: fine_tune_ = with_lsb(fine_tune_, value); break;
    default: break;
  }
}

void Channel::reset_all_controllers_rt() noexcept {
  modulation_ = 0;
  expression_ = 127 << 7;
  // Matches no registered parameter, so data entry does nothing until both halves are selected
  // again: 101 with 0 gives 0x007F, then 100 with 0 gives 0.
  rpn_number_ = 0xFFFF;
  hold_pedal_ = false;
  pitch_bend_ = 0;
}

float Channel::tune() const noexcept {
  // Fine tuning spans one semitone each way: 0 gives -1, 8192 gives 0.
  return static_cast<float>(coarse_tune_) + (static_cast<float>(fine_tune_) - 8192.0f) / 8192.0f;
}

float Channel::pitch_bend_offset() const noexcept {
  // The MSB counts semitones and the LSB cents: the starting range 2 << 7 lets a full downward
  // bend give -2.
  const float semitones = static_cast<float>(pitch_bend_range_ >> 7);
  const float cents = static_cast<float>(pitch_bend_range_ & 0x7F);
  return pitch_bend_ * (semitones + cents * 0.01f);
}

float Channel::vibrato_depth() const noexcept { return static_cast<float>(modulation_) * 50.0f / 16383.0f; }

}  // namespace keldra
