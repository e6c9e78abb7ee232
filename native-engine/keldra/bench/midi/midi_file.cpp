/*
 * Parses the bytes of a MIDI file into channel events timed in seconds. The header is checked
 * first, then each track chunk is walked by a cursor that appends its events to one list and its
 * tempo changes to one map, both shared by all tracks and keyed by absolute tick. Ticks become
 * seconds only after the last track is read, because a tempo change in one track also governs the
 * others. The first error ends the read and is returned as text.
 */
#include "midi_file.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>

namespace keldra_bench {
namespace {

// Holds an event at its absolute tick until the tempo map is complete and its seconds can be
// worked out.
struct TickEvent {
  std::uint64_t tick = 0;
  MidiEvent event;
};

// Reads forward without bounds checks of its own, so callers ask has() before they read or skip.
// The offset must never pass the end of the bytes, or the subtraction in has() would wrap to a
// huge count.
class Cursor {
public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t offset) : bytes_(bytes), at_(offset) {}

  bool has(std::size_t count) const { return bytes_.size() - at_ >= count; }
  std::size_t at() const { return at_; }
  std::uint8_t byte() { return bytes_[at_++]; }
  std::uint32_t big_endian(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | byte();
    return value;
  }
  // A variable-length quantity of at most four bytes.
  std::optional<std::uint32_t> variable_length() {
    // Each byte gives seven bits, high part first, and a clear top bit ends the number: 0x83 0x60
    // is 3 * 128 + 96 = 480. A fourth byte that still has its top bit set fails the read.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (!has(1)) return std::nullopt;
      const std::uint8_t b = byte();
      value = value << 7 | (b & 0x7f);
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  void skip(std::size_t count) { at_ += count; }
  void step_back() { --at_; }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
};

std::string at_byte(const std::string& what, std::size_t offset) {
  return what + " at byte " + std::to_string(offset) + ".";
}

// Data bytes that follow a status byte of each channel-voice kind.
int data_length(std::uint8_t command) { return command == 0xC0 || command == 0xD0 ? 1 : 2; }

std::expected<void, std::string> read_track(std::span<const std::uint8_t> bytes, std::size_t begin,
                                            std::size_t end, std::vector<TickEvent>& events,
                                            std::map<std::uint64_t, std::uint32_t>& tempos) {
  // Cutting the bytes at the track's end but not at its start keeps positions relative to the
  // whole file, so error texts give file offsets.
  Cursor in(bytes.first(end), begin);
  std::uint64_t tick = 0;
  std::uint8_t running = 0;
  while (in.has(1)) {
    const auto delta = in.variable_length();
    if (!delta) return std::unexpected(at_byte("The MIDI file has a broken delta time", in.at()));
    tick += *delta;
    if (!in.has(1)) return std::unexpected(at_byte("The MIDI file's track ends inside an event", in.at()));
    std::uint8_t status = in.byte();
    if (status == 0xff) {
      if (!in.has(1)) return std::unexpected(at_byte("The MIDI file's track ends inside an event", in.at()));
      const std::uint8_t type = in.byte();
      const auto length = in.variable_length();
      if (!length || !in.has(*length))
        return std::unexpected(at_byte("The MIDI file has a meta event longer than its track", in.at()));
      // A later tempo at the same tick replaces the earlier one, including the default at tick 0.
      if (type == 0x51 && *length == 3) tempos[tick] = in.big_endian(3);
      else in.skip(*length);
      if (type == 0x2f) break;
      continue;
    }
    if (status == 0xf0 || status == 0xf7) {
      const auto length = in.variable_length();
      if (!length || !in.has(*length))
        return std::unexpected(at_byte("The MIDI file has a system exclusive event longer than its track", in.at()));
      in.skip(*length);
      continue;
    }
    if (status < 0x80) {  // running status: this byte is the first data byte
      if (running == 0) return std::unexpected(at_byte("The MIDI file has a data byte without a status", in.at() - 1));
      status = running;
      // Puts the data byte back so that the length check and the reads below treat it like an
      // event with its status written out.
      in.step_back();
    } else if (status >= 0xf0) {
      return std::unexpected(at_byte("The MIDI file has a system message inside a track", in.at() - 1));
    }
    running = status;
    const auto command = static_cast<std::uint8_t>(status & 0xf0);
    const int length = data_length(command);
    if (!in.has(static_cast<std::size_t>(length)))
      return std::unexpected(at_byte("The MIDI file's track ends inside an event", in.at()));
    MidiEvent event{.command = command, .channel = static_cast<std::uint8_t>(status & 0x0f)};
    event.data1 = in.byte() & 0x7f;
    if (length == 2) event.data2 = in.byte() & 0x7f;
    events.push_back({tick, event});
  }
  // The end of the track counts as an event time (command 0), so that a file's length includes its
  // last rest.
  events.push_back({tick, MidiEvent{}});
  return {};
}

}  // namespace

std::expected<MidiFile, std::string> read_midi_file(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes, 0);
  if (!in.has(14) || in.big_endian(4) != 0x4d546864 || in.big_endian(4) < 6)
    return std::unexpected("The file is not a MIDI file: it does not start with an MThd chunk of 6 bytes.");
  in = Cursor(bytes, 8);
  const std::uint32_t format = in.big_endian(2);
  const std::uint32_t track_count = in.big_endian(2);
  const std::uint32_t division = in.big_endian(2);
  if (format > 1) return std::unexpected("The MIDI file is of format " + std::to_string(format) + "; only 0 and 1 are read.");
  if (division == 0 || (division & 0x8000) != 0)
    return std::unexpected("The MIDI file counts time in SMPTE frames or not at all; only ticks per quarter note are read.");

  std::vector<TickEvent> events;
  std::map<std::uint64_t, std::uint32_t> tempos{{0, 500000}};  // microseconds per quarter note
  // Honours the header's stated length, so a header longer than 6 bytes is stepped over.
  std::size_t offset = 8 + Cursor(bytes, 4).big_endian(4);
  for (std::size_t track = 0; track < track_count;) {
    // The header's length is not checked against the file, so the offset may lie past the end;
    // clamping it makes has(8) fail cleanly.
    Cursor chunk(bytes, std::min(offset, bytes.size()));
    if (!chunk.has(8)) return std::unexpected(at_byte("The MIDI file ends before its track " + std::to_string(track + 1), offset));
    const std::uint32_t id = chunk.big_endian(4);
    const std::uint32_t length = chunk.big_endian(4);
    if (!chunk.has(length)) return std::unexpected(at_byte("The MIDI file's chunk is longer than the file", offset));
    const std::size_t begin = offset + 8, end = begin + length;
    offset = end;
    if (id != 0x4d54726b) continue;  // an unknown chunk is skipped and does not count as a track
    if (auto read = read_track(bytes, begin, end, events, tempos); !read) return std::unexpected(read.error());
    ++track;
  }

  // Events on the same tick keep track order, and file order within a track, so a note's release
  // stays ahead of its repeat.
  std::ranges::stable_sort(events, [](const TickEvent& a, const TickEvent& b) { return a.tick < b.tick; });
  MidiFile file;
  file.events.reserve(events.size());
  auto tempo = tempos.begin();
  std::uint64_t tempo_tick = 0;
  double tempo_seconds = 0;
  std::uint32_t microseconds = tempo->second;
  for (const TickEvent& timed : events) {
    while (std::next(tempo) != tempos.end() && std::next(tempo)->first <= timed.tick) {
      ++tempo;
      // The stretch up to the change is timed at the old tempo, so this must run before
      // microseconds is replaced. With 480 ticks a quarter note, 960 ticks at 500000 make 1
      // second; after a change to 250000 there, tick 1440 falls at 1.25 seconds.
      tempo_seconds += static_cast<double>(tempo->first - tempo_tick) * microseconds * 1e-6 / division;
      tempo_tick = tempo->first;
      microseconds = tempo->second;
    }
    const double seconds = tempo_seconds + static_cast<double>(timed.tick - tempo_tick) * microseconds * 1e-6 / division;
    file.length_seconds = std::max(file.length_seconds, seconds);
    if (timed.event.command == 0) continue;  // a track's end
    MidiEvent event = timed.event;
    event.seconds = seconds;
    file.events.push_back(event);
  }
  return file;
}

}  // namespace keldra_bench
