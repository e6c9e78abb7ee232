// keldra-make-dense-midi OUT.mid: writes the dense General MIDI file the synthesizer's speed is
// measured on: 60 seconds at 120 beats a minute, 16 channels (drums on the tenth) each holding a
// four-note chord that changes every two seconds, so that 64 notes sound at every moment, over a
// sustained program per channel, with reverb and chorus sends up.
#include <cstdint>
#include <cstdio>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.mid\n", argv[0]);
    return 2;
  }
  Bytes file, header, tempo;
  put_big_endian(header, 1, 2);   // format 1
  put_big_endian(header, 17, 2);  // a tempo track and one track per channel
  put_big_endian(header, ticks_per_beat, 2);
  put_chunk(file, "MThd", header);
  put_event(tempo, 0, {0xff, 0x51, 3, 0x07, 0xa1, 0x20});  // 500000 microseconds a beat
  put_event(tempo, 0, {0xff, 0x2f, 0});
  put_chunk(file, "MTrk", tempo);
  for (int channel = 0; channel < 16; ++channel) put_chunk(file, "MTrk", channel_track(channel));
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return out.flush() ? 0 : 1;
}
