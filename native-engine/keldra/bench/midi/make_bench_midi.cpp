// keldra-make-bench-midi KIND OUT.mid: writes one of the General MIDI files the synthesizer's speed
// is measured on, the same bytes on every run:
//   dense       60 seconds at 120 beats a minute, 16 channels (drums on the tenth) each holding a
//               four-note chord that changes every two seconds, so that 64 notes sound at every
//               moment, over a sustained program per channel, with reverb and chorus sends up;
//   quartet     60 seconds of a string quartet (two violins, viola, cello), one line a player, in
//               notes of a quarter to a half second with rests between phrases: a sparse file;
//   all-sounds  every General MIDI program in turn, one note of a second and a rest of 1.75
//               seconds each (352 seconds), then every drum of the standard kit, half a second
//               apart (376 seconds in all).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t ticks_per_beat = 480;
constexpr std::uint32_t ticks_per_chord = 4 * ticks_per_beat;  // two seconds at 120 beats a minute
constexpr int chords = 30;

void put_variable_length(Bytes& out, std::uint32_t value) {
  Bytes reversed{static_cast<std::uint8_t>(value & 0x7f)};
  while ((value >>= 7) != 0) reversed.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
  out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

void put_big_endian(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_chunk(Bytes& out, const char* id, const Bytes& body) {
  out.insert(out.end(), id, id + 4);
  put_big_endian(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
}

void put_event(Bytes& track, std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) {
  put_variable_length(track, delta);
  track.insert(track.end(), bytes);
}

Bytes channel_track(int channel) {
  // Organs, strings, pads, brass and choirs: sounds that hold as long as their keys do.
  static constexpr std::uint8_t programs[16] = {16, 17, 19, 48, 49, 50, 52, 88, 89, 0, 91, 94, 20, 21, 61, 62};
  const auto status = [channel](int command) { return static_cast<std::uint8_t>(command | channel); };
  Bytes track;
  put_event(track, 0, {status(0xc0), programs[channel]});
  put_event(track, 0, {status(0xb0), 91, 100});  // reverb send
  put_event(track, 0, {status(0xb0), 93, 80});   // chorus send
  put_event(track, 0, {status(0xb0), 10, static_cast<std::uint8_t>(8 * channel)});  // pan across the field
  std::uint32_t delta = 0;
  for (int chord = 0; chord < chords; ++chord) {
    // Drums hit kicks, snares and cymbals; other channels climb through the keyboard by channel.
    const int root = channel == 9 ? 35 + chord % 8 : 36 + (channel * 3 + chord * 5) % 36;
    const int keys[4] = {root, root + 4, root + 7, root + 12};
    for (int key : keys) {
      put_event(track, delta, {status(0x90), static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(70 + chord % 40)});
      delta = 0;
    }
    delta = ticks_per_chord;
    for (int key : keys) {
      put_event(track, delta, {status(0x80), static_cast<std::uint8_t>(key), 64});
      delta = 0;
    }
  }
  put_event(track, 0, {0xff, 0x2f, 0});
  return track;
}

// A small linear congruential generator: the files are the same on every machine.
class Notes {
public:
  explicit Notes(std::uint32_t seed) : state_(seed) {}
  std::uint32_t below(std::uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 16) % bound;
  }

private:
  std::uint32_t state_;
};

Bytes quartet_track(int channel) {
  static constexpr std::uint8_t programs[4] = {40, 40, 41, 42};     // violin, violin, viola, cello
  static constexpr int lowest[4] = {67, 60, 53, 38};                // each player's range, an octave and a half
  const auto status = [channel](int command) { return static_cast<std::uint8_t>(command | channel); };
  Bytes track;
  put_event(track, 0, {status(0xc0), programs[channel]});
  put_event(track, 0, {status(0xb0), 10, static_cast<std::uint8_t>(24 + 26 * channel)});
  Notes notes(static_cast<std::uint32_t>(7 + channel));
  std::uint32_t at = 0, delta = 0;
  const std::uint32_t end = 120 * ticks_per_beat;  // 60 seconds
  int key = lowest[channel] + 9;
  while (at < end) {
    // A phrase of four to eight notes, each a quarter or a half second, then a rest.
    const std::uint32_t phrase = 4 + notes.below(5);
    for (std::uint32_t n = 0; n < phrase && at < end; ++n) {
      const std::uint32_t length = (1 + notes.below(2)) * ticks_per_beat / 2;
      key = std::clamp(key + static_cast<int>(notes.below(7)) - 3, lowest[channel], lowest[channel] + 18);
      put_event(track, delta, {status(0x90), static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(60 + notes.below(40))});
      put_event(track, length, {status(0x80), static_cast<std::uint8_t>(key), 64});
      delta = 0;
      at += length;
    }
    delta = (1 + notes.below(4)) * ticks_per_beat / 2;
    at += delta;
  }
  put_event(track, 0, {0xff, 0x2f, 0});
  return track;
}

Bytes all_sounds_track() {
  constexpr std::uint32_t note = 2 * ticks_per_beat, rest = 7 * ticks_per_beat / 2;  // 1 s and 1.75 s
  Bytes track;
  std::uint32_t delta = 0;
  for (int program = 0; program < 128; ++program) {
    put_event(track, delta, {0xc0, static_cast<std::uint8_t>(program)});
    put_event(track, 0, {0x90, 60, 100});
    put_event(track, note, {0x80, 60, 64});
    delta = rest;
  }
  for (int drum = 35; drum <= 81; ++drum) {
    put_event(track, delta, {0x99, static_cast<std::uint8_t>(drum), 100});
    put_event(track, ticks_per_beat / 2, {0x89, static_cast<std::uint8_t>(drum), 64});
    delta = ticks_per_beat / 2;
  }
  put_event(track, delta, {0xff, 0x2f, 0});
  return track;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc == 3 ? argv[1] : "";
  if (kind != "dense" && kind != "quartet" && kind != "all-sounds") {
    std::fprintf(stderr, "usage: %s dense|quartet|all-sounds OUT.mid\n", argv[0]);
    return 2;
  }
  const std::vector<Bytes> tracks = [&] {
    std::vector<Bytes> made;
    if (kind == "dense")
      for (int channel = 0; channel < 16; ++channel) made.push_back(channel_track(channel));
    if (kind == "quartet")
      for (int channel = 0; channel < 4; ++channel) made.push_back(quartet_track(channel));
    if (kind == "all-sounds") made.push_back(all_sounds_track());
    return made;
  }();
  Bytes file, header, tempo;
  put_big_endian(header, 1, 2);  // format 1
  put_big_endian(header, static_cast<std::uint32_t>(tracks.size() + 1), 2);  // a tempo track and the players'
  put_big_endian(header, ticks_per_beat, 2);
  put_chunk(file, "MThd", header);
  put_event(tempo, 0, {0xff, 0x51, 3, 0x07, 0xa1, 0x20});  // 500000 microseconds a beat
  put_event(tempo, 0, {0xff, 0x2f, 0});
  put_chunk(file, "MTrk", tempo);
  for (const Bytes& track : tracks) put_chunk(file, "MTrk", track);
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return out.flush() ? 0 : 1;
}
