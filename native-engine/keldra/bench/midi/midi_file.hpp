// A minimal Standard MIDI File reader for the synthesizer's render tool and its output check: the
// channel-voice events of a format 0 or 1 file with ticks per quarter note, merged across tracks
// and timed through the file's tempo changes. System exclusive and meta events other than tempo
// are skipped; SMPTE time division is refused.
//
// Threads: any; allocates the event list.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace keldra_bench {

struct MidiEvent {
  double seconds = 0;          // from the start of the file
  std::uint8_t command = 0;    // status byte without its channel nibble (0x80 ... 0xE0)
  std::uint8_t channel = 0;
  std::uint8_t data1 = 0, data2 = 0;
};

struct MidiFile {
  std::vector<MidiEvent> events;  // in time order; events of one instant keep their file order
  double length_seconds = 0;      // the time of the last event of any track
};

// Fails with an English sentence naming what is wrong and at which byte.
std::expected<MidiFile, std::string> read_midi_file(std::span<const std::uint8_t> bytes);

}  // namespace keldra_bench
