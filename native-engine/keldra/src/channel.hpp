// The controller state of one MIDI channel, and the values voices derive from it each block.
// 14-bit controllers keep their MSB in bits 7-13 and their LSB in bits 0-6.
//
// Threads: owned by one synthesizer, used by one thread; allocation-free.
#pragma once

#include <cstdint>

namespace keldra {

enum class DataEntryMode : std::uint8_t { none, rpn, nrpn };

class Channel {
public:
  static constexpr int percussion_channel = 9;

  // The state of a channel at start-up; channel 9 is the percussion channel on bank 128.
  explicit Channel(int index) noexcept;

  // Applies a controller that changes only this channel's state (those that end voices, and
  // reset-all-controllers, are the synthesizer's). Unknown controllers are ignored.
  void control_change_rt(int controller, int value) noexcept;
  void set_patch_rt(int patch) noexcept { patch_number_ = patch; }
  void set_pitch_bend_rt(int lsb, int msb) noexcept;
  // Data entry MSB and LSB: act only on the registered parameters 0, 1 and 2.
  void data_entry_coarse(int value) noexcept;
  void data_entry_fine_rt(int value) noexcept;
  // Modulation, expression, RPN number, hold pedal and pitch bend back to their start values.
  void reset_all_controllers_rt() noexcept;

  std::int32_t bank_number() const noexcept { return bank_number_; }
  std::int32_t patch_number() const noexcept { return patch_number_; }
  bool percussion() const noexcept { return percussion_; }
  bool hold_pedal() const noexcept { return hold_pedal_; }
  DataEntryMode data_entry_mode() const noexcept { return data_entry_mode_; }
  std::uint16_t rpn_number() const noexcept { return rpn_number_; }
  std::uint16_t volume() const noexcept { return volume_; }
  std::uint16_t pan() const noexcept { return pan_; }
  std::uint16_t expression() const noexcept { return expression_; }
  std::uint16_t modulation() const noexcept { return modulation_; }
  std::uint16_t pitch_bend_range() const noexcept { return pitch_bend_range_; }
  std::int16_t coarse_tune() const noexcept { return coarse_tune_; }
  std::uint16_t fine_tune() const noexcept { return fine_tune_; }
  float pitch_bend() const noexcept { return pitch_bend_; }
  std::uint8_t reverb_send() const noexcept { return reverb_send_; }
  std::uint8_t chorus_send() const noexcept { return chorus_send_; }

  // Derived values, read by voices every block.
  float tune() const noexcept;               // semitones: coarse + fine
  float pitch_bend_offset() const noexcept;  // semitones
  float vibrato_depth() const noexcept;      // cents, from the modulation wheel
  float volume_gain() const noexcept { return volume_ / 16383.0f; }
  float expression_gain() const noexcept { return expression_ / 16383.0f; }

private:
  std::int32_t bank_number_;
  std::int32_t patch_number_ = 0;
  float pitch_bend_ = 0;
  std::uint16_t modulation_ = 0;
  std::uint16_t volume_ = 100 << 7;
  std::uint16_t pan_ = 64 << 7;
  std::uint16_t expression_ = 127 << 7;
  std::uint16_t rpn_number_ = 0xFFFF;
  std::uint16_t pitch_bend_range_ = 2 << 7;
  std::int16_t coarse_tune_ = 0;
  std::uint16_t fine_tune_ = 8192;
  std::uint8_t reverb_send_ = 40;
  std::uint8_t chorus_send_ = 0;
  DataEntryMode data_entry_mode_ = DataEntryMode::none;
  bool percussion_;
  bool hold_pedal_ = false;
};

}  // namespace keldra
