// `SoundFont`: a SoundFont 2 bank read from memory into the immutable model that synthesizers play
// from: the wave data (all sample points of the bank, 16-bit), the sample headers, the presets and
// the instruments. A bank is read whole or refused on its first error; there is no partial bank.
//
// Threads: `SoundFont::create` runs on the thread that installs a bank (never the audio thread) and
// allocates the model. The finished bank is never changed; it is shared by reference count
// (`std::shared_ptr<const SoundFont>`) and read concurrently by the audio thread and project rebuilds.
//
// Looking things up, as the synthesizer does: a preset is found by its bank and patch numbers; a
// preset region names its instrument by position in `instruments()`; an instrument region carries its
// own copy of its sample's positions, rate, recorded pitch and pitch correction, and indexes
// `wave_data()` with them. A note plays every pair of a preset region and a region of its instrument
// that both contain its key and velocity. `Modulator::accumulate` (modulator.hpp) gives the note's
// modulator sums, instrument region first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "binary_reader.hpp"
#include "instrument.hpp"
#include "preset.hpp"
#include "sample_header.hpp"
#include "soundfont_error.hpp"
#include "soundfont_info.hpp"
#include "wave_data.hpp"

namespace keldra {

// The sample data list "sdta": its wave data and bits per sample.
struct SoundFontSampleData {
  std::int32_t bits_per_sample = 16;
  WaveData wave_data;

  // Reads the list from "LIST" on. An "sm24" sub-chunk is skipped, so every bank plays at 16 bits.
  static std::expected<SoundFontSampleData, SoundFontError> create(BinaryReader& reader);
};

// The preset data list "pdta", made into the model.
struct SoundFontParameters {
  std::vector<SampleHeader> sample_headers;
  std::vector<Preset> presets;
  std::vector<Instrument> instruments;

  // Reads the list from "LIST" on and builds instruments, then presets.
  static std::expected<SoundFontParameters, SoundFontError> create(BinaryReader& reader);
};

class SoundFont {
 public:
  // Reads a whole bank (a RIFF file of form "sfbk") from the reader's position: the INFO, sample
  // data and preset data lists in that order, then the sanity check. Bytes after the preset data
  // list are ignored.
  static std::expected<SoundFont, SoundFontError> create(BinaryReader& reader);
  // The same for a bank whose sample points are already in memory (a converted bank): the INFO
  // list and the preset data list, each read from "LIST" on, and the wave data taken as it is,
  // without a copy.
  static std::expected<SoundFont, SoundFontError> create(BinaryReader& info, WaveData wave_data,
                                                         BinaryReader& parameters);
  // `create` for a bank file: its sample points are read in one piece straight into the bank's
  // wave data, and only the lists around them pass through memory of their own, so the bank never
  // needs its file's size twice. The same bank and the same refusals as `create` over the file's
  // bytes (a file of another layout is read whole and passed to it); an English sentence when the
  // file does not read ("the SoundFont file does not open", ...), else the refusal's text. Blocks on
  // the file; not for the audio thread.
  static std::expected<SoundFont, std::string> read_file(const std::filesystem::path& path);

  const soundfont_info::SoundFontInfo& info() const noexcept { return info_; }
  std::int32_t bits_per_sample() const noexcept { return bits_per_sample_; }
  // Every sample point of the bank; sample positions index this.
  std::span<const std::int16_t> wave_data() const noexcept { return wave_data_; }
  // Without the terminal record.
  std::span<const SampleHeader> sample_headers() const noexcept { return sample_headers_; }
  // In "phdr" order, without the terminal record.
  std::span<const Preset> presets() const noexcept { return presets_; }
  // In "inst" order, without the terminal record.
  std::span<const Instrument> instruments() const noexcept { return instruments_; }

  // Checks every instrument region's sample positions with offsets (`sample_positions`): start and
  // loop start not negative, end above start and inside the wave data, loop end inside the wave
  // data; and its sample rate above 0. Fails with "sanity check failed". Preset regions are skipped.
  std::expected<void, SoundFontError> sanity_check() const;

 private:
  SoundFont() = default;
  static std::expected<SoundFont, SoundFontError> assemble(soundfont_info::SoundFontInfo info, std::int32_t bits_per_sample,
                                                           WaveData wave_data,
                                                           SoundFontParameters parameters);

  soundfont_info::SoundFontInfo info_;
  std::int32_t bits_per_sample_ = 16;
  WaveData wave_data_;
  std::vector<SampleHeader> sample_headers_;
  std::vector<Preset> presets_;
  std::vector<Instrument> instruments_;
};

}  // namespace keldra
