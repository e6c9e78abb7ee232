/*
 * Checks the MIDI reader on small files built in memory, then pins the synthesizer's rendered
 * output by a hash. The byte helpers wrap track bodies into chunks and chunks into a file, so the
 * reader tests spell out little more than the bytes they are about. The last test reads a sound
 * bank and a song from disk and sends the parsed events through the synthesizer into the hash.
 */
#include "midi_render.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using keldra_bench::MidiFile;
using keldra_bench::read_midi_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector and no error here, so it is left to the
// parser that gets the bytes to report it.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes chunk(const char* id, const Bytes& body) {
  Bytes out(id, id + 4);
  // MIDI lengths are big-endian, so the top byte goes first and each cast keeps the low eight
  // bits: a body of 6 bytes gives 0, 0, 0, 6.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A format 1 file of 96 ticks a beat with the given tracks.
Bytes midi(std::initializer_list<Bytes> tracks) {
  // The track count is written as one low byte, which holds for up to 255 tracks.
  Bytes file = chunk("MThd", {0, 1, 0, static_cast<std::uint8_t>(tracks.size()), 0, 96});
  for (const Bytes& track : tracks) {
    const Bytes track_chunk = chunk("MTrk", track);
    file.insert(file.end(), track_chunk.begin(), track_chunk.end());
  }
  return file;
}

}  // namespace

TEST(MidiFileReader, MergesTracksAndTimesEventsThroughTempoChanges) {
  // Tempo: 120 bpm, then 60 bpm from beat 1. A second track: a note at beat 1, and with running
  // status its release at beat 2 and a program change at beat 2.
  const Bytes file = midi({
      {0, 0xff, 0x51, 3, 0x07, 0xa1, 0x20, 96, 0xff, 0x51, 3, 0x0f, 0x42, 0x40, 0, 0xff, 0x2f, 0},
      {96, 0x93, 60, 100, 96, 60, 0, 0, 0xc3, 5, 0, 0xff, 0x2f, 0},
  });
  const auto read = read_midi_file(file);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->events.size(), 3u);
  // 96 ticks are one beat, here at 0x07a120 = 500000 microseconds. The next 96 ticks run at
  // 0x0f4240 = 1000000, so the release falls at 0.5 + 1.0 = 1.5 s, although the tempo change sits
  // in the other track.
  EXPECT_DOUBLE_EQ(read->events[0].seconds, 0.5);
  EXPECT_EQ(read->events[0].command, 0x90);
  EXPECT_EQ(read->events[0].channel, 3);
  EXPECT_EQ(read->events[0].data2, 100);
  EXPECT_DOUBLE_EQ(read->events[1].seconds, 1.5);
  EXPECT_EQ(read->events[1].data2, 0);
  EXPECT_EQ(read->events[2].command, 0xc0);
  EXPECT_EQ(read->events[2].data1, 5);
  EXPECT_DOUBLE_EQ(read->length_seconds, 1.5);
}

TEST(MidiFileReader, RefusesBrokenFilesWithASentence) {
  struct Case {
    Bytes file;
    std::string error;
  };
  // Positions count from 0: 14 header bytes and 8 bytes of track chunk header put the delta time
  // at byte 22 and the stray data byte at 23.
  const Case cases[] = {
      {{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, "The file is not a MIDI file"},
      {chunk("MThd", {0, 2, 0, 1, 0, 96}), "format 2"},
      {chunk("MThd", {0, 0, 0, 1, 0xe7, 40}), "SMPTE"},
      {chunk("MThd", {0, 0, 0, 1, 0, 96}), "ends before its track 1"},
      {midi({{0, 60, 100}}), "data byte without a status at byte 23"},
      {midi({{0, 0x90, 60}}), "ends inside an event"},
      {midi({{0, 0xff, 0x01, 9, 'a'}}), "meta event longer than its track"},
      {midi({{0xff, 0xff, 0xff, 0xff, 0x7f}}), "broken delta time"},
  };
  for (const Case& c : cases) {
    const auto read = read_midi_file(c.file);
    ASSERT_FALSE(read) << c.error;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

// The first ten seconds of the dense benchmark file through TimGM6mb, hashed: every change made for
// speed must leave the synthesizer's output bit for bit as it was.
TEST(SynthesizerOutput, DenseGeneralMidiFileRendersAsBefore) {
  const Bytes bank_bytes = read_bytes("/usr/share/sounds/sf2/TimGM6mb.sf2");
  keldra::BinaryReader reader(bank_bytes);
  auto bank = keldra::SoundFont::create(reader);
  ASSERT_TRUE(bank) << bank.error().text();
  auto song = read_midi_file(read_bytes(ORVALUNE_SOURCE_DIR "/native-engine/keldra/bench/midi/dense_general_midi.mid"));
  ASSERT_TRUE(song) << song.error();
  song->length_seconds = 10;
  // The comparison is strict, so an event at exactly 10 s stays.
  std::erase_if(song->events, [](const keldra_bench::MidiEvent& event) { return event.seconds > 10; });

  const auto render_hash = [&] {
    // Each render starts from a new synthesizer, so no voice or reverb tail of the first can reach
    // the second.
    auto synthesizer = keldra::Synthesizer::create(
        std::make_shared<const keldra::SoundFont>(*bank),
        {.sample_rate = 48000, .block_size = 64, .maximum_polyphony = 256, .enable_reverb_and_chorus = true});
    EXPECT_TRUE(synthesizer);
    keldra_bench::OutputHash hash;
    keldra_bench::render_midi(**synthesizer, *song, 48000,
                              [&](std::span<const float> left, std::span<const float> right) { hash.add(left, right); });
    return hash.value();
  };
  const std::uint64_t first = render_hash();
  // This comparison separates a render that varies from run to run from one that is stable but
  // differs from the stored hash.
  EXPECT_EQ(first, render_hash()) << "two renders of one file differ";
  EXPECT_EQ(first, 0x016739b567209405u) << std::hex << first;
}
