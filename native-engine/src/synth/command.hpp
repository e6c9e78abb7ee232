// command: `Command`, the fixed-size record by which the control side changes what the audio
// thread plays (live notes, the built-in synth and the General MIDI choice, the transport, the mix,
// inserts and routing). It crosses the command ring by value and owns no memory, so the audio
// thread copies it out and frees nothing; it depends on plain settings only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "effects/insert_settings.hpp"

namespace native_engine::synth {

struct Command {
  struct NoteOn {
    std::uint8_t pitch;     // 0..127
    std::uint8_t velocity;  // 1..127
  };
  struct NoteOff {
    std::uint8_t pitch;
  };
  struct SetPreset {
    std::size_t index;  // row of the preset table
  };
  struct SetVolume {
    float volume;  // built-in synth volume, 0..1
  };
  struct AllNotesOff {};
  struct SetMidiThrough {
    bool enabled;
  };
  struct UseGm {
    std::uint8_t program;
    std::uint16_t bank;  // 0 or 128
  };
  struct Play {
    double position;  // seconds, at least 0
  };
  struct Stop {};
  struct ClearProject {};
  struct SetMasterVolume {
    float volume;  // clamped by the audio thread
  };
  // The commands below name lanes, buses and inserts by their place in the project. Each carries
  // the layout of the project it was made for, and the audio thread drops it on a player built for
  // another: after a setProject that reorders lanes, a fader move must not land on the lane that now
  // sits in the old place.
  struct SetLaneMix {
    std::uint16_t lane;
    float gain;  // linear
    float pan;   // -1 left .. 1 right
    bool mute;
    bool solo;
    std::uint32_t layout = 0;
  };
  struct SetSend {
    std::uint16_t lane;
    std::uint16_t bus;
    float level;  // linear
    std::uint32_t layout = 0;
  };
  struct SetBusReturn {
    std::uint16_t bus;
    float level;  // linear
    std::uint32_t layout = 0;
  };
  using InsertTarget = effects::InsertTarget;
  struct SetInsert {
    InsertTarget target;
    std::uint16_t position;  // place in the target's chain
    effects::InsertSettings settings;
    std::uint32_t layout = 0;
  };
  struct SetLiveLane {
    std::optional<std::uint16_t> lane;
    std::uint32_t layout = 0;
  };
  struct SetMonitorLane {
    std::optional<std::uint16_t> lane;
    std::uint32_t layout = 0;
  };

  using Kind = std::variant<NoteOn, NoteOff, SetPreset, SetVolume, AllNotesOff, SetMidiThrough, UseGm,
                            Play, Stop, ClearProject, SetMasterVolume, SetLaneMix, SetSend, SetBusReturn,
                            SetInsert, SetLiveLane, SetMonitorLane>;
  Kind kind;
};

}  // namespace native_engine::synth
