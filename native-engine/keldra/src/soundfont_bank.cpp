/*
 * Turns the bytes of a bank into a `SoundFont` in stages, each of which hands its first error
 * straight up. The sample list becomes 16-bit points; the preset data list is first collected as
 * flat record lists, then joined into zones, instruments and presets. Both ways of creating a bank
 * meet in `assemble`, which moves the parts in and lets `sanity_check` compare the regions with
 * the wave data before the bank is returned. The lists are read from one advancing reader, so each
 * stage relies on the one before having consumed its own list.
 */
#include "soundfont_bank.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "list_chunk.hpp"
#include "zone.hpp"

namespace keldra {

namespace {

// Passes an error on to an `expected` with another value type. Call it only on a result that holds
// no value, since `error()` is undefined otherwise.
template <class T>
std::unexpected<SoundFontError> failure(const std::expected<T, SoundFontError>& result) {
  return std::unexpected(result.error());
}

std::unexpected<SoundFontError> failure(SoundFontError::Kind kind) {
  return std::unexpected(SoundFontError::of(kind));
}

// Reads one record list into `slot`, replacing an earlier list of the same sub-chunk.
template <class T>
std::expected<void, SoundFontError> read_into(std::optional<std::vector<T>>& slot,
                                              std::expected<std::vector<T>, SoundFontError> list) {
  // A failed read leaves the slot as it was.
  if (!list) return failure(list);
  slot = std::move(*list);
  return {};
}

}  // namespace

std::expected<SoundFontSampleData, SoundFontError> SoundFontSampleData::create(BinaryReader& reader) {
  auto list = read_list_start(reader, FourCC::of("sdta"));
  if (!list) return failure(list);
  SoundFontSampleData data;
  std::span<const std::uint8_t> samples;
  // Kept apart from the data because a "smpl" of size 0 counts as found although it leaves
  // `wave_data` empty.
  bool found = false;
  while (list->has_more()) {
    const FourCC id = reader.read_four_cc();
    const std::uint32_t size = reader.read_u32();
    if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
    if (id == FourCC::of("smpl")) {
      // An odd last byte holds no whole point; it is skipped with the chunk.
      samples = reader.take(size);
      if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
      data.wave_data.resize(size / 2);
      // Points are stored low byte first: 0x34 0x12 gives 0x1234, and 0xff 0xff gives -1 through
      // the cast. A size of 5 makes two points, so `2 * i + 1` reaches at most byte 3.
      for (std::size_t i = 0; i < data.wave_data.size(); ++i)
        data.wave_data[i] = static_cast<std::int16_t>(samples[2 * i] | samples[2 * i + 1] << 8);
      found = true;
    } else if (id == FourCC::of("sm24")) {
      // The reader must still pass these bytes, or the next id would be read from the middle of
      // them.
      reader.skip(size);
      if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
    } else {
      return std::unexpected(SoundFontError::list_contains_unknown_id(id));
    }
  }
  if (!found) return failure(SoundFontError::Kind::sample_data_not_found);
  // Compressed samples announce themselves with this Ogg mark in the raw bytes. Two points mean at
  // least four bytes, so the comparison stays inside `samples`.
  constexpr std::uint8_t ogg[] = {'O', 'g', 'g', 'S'};
  if (data.wave_data.size() >= 2 && std::equal(std::begin(ogg), std::end(ogg), samples.begin()))
    return failure(SoundFontError::Kind::unsupported_sample_format);
  return data;
}

std::expected<SoundFontParameters, SoundFontError> SoundFontParameters::create(BinaryReader& reader) {
  auto list = read_list_start(reader, FourCC::of("pdta"));
  if (!list) return failure(list);

  // Sub-chunks may come in any order, so nothing is built until the whole list is read. An empty
  // optional means the sub-chunk never appeared, which differs from one that held only its
  // terminal record.
  std::optional<std::vector<PresetInfo>> preset_infos;
  std::optional<std::vector<ZoneInfo>> preset_bags, instrument_bags;
  std::optional<std::vector<Modulator>> preset_modulators, instrument_modulators;
  std::optional<std::vector<Generator>> preset_generators, instrument_generators;
  std::optional<std::vector<InstrumentInfo>> instrument_infos;
  std::optional<std::vector<SampleHeader>> sample_headers;

  while (list->has_more()) {
    const FourCC id = reader.read_four_cc();
    const std::uint32_t size = reader.read_u32();
    if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
    // Starts out as success; each known id overwrites it, and an unknown one returns at once.
    std::expected<void, SoundFontError> read;
    if (id == FourCC::of("phdr"))
      read = read_into(preset_infos, PresetInfo::read_from_chunk(reader, size));
    else if (id == FourCC::of("pbag"))
      read = read_into(preset_bags, ZoneInfo::read_from_chunk(reader, size));
    else if (id == FourCC::of("pmod"))
      read = read_into(preset_modulators, Modulator::read_from_chunk(reader, size));
    else if (id == FourCC::of("pgen"))
      read = read_into(preset_generators, Generator::read_from_chunk(reader, size));
    else if (id == FourCC::of("inst"))
      read = read_into(instrument_infos, InstrumentInfo::read_from_chunk(reader, size));
    else if (id == FourCC::of("ibag"))
      read = read_into(instrument_bags, ZoneInfo::read_from_chunk(reader, size));
    else if (id == FourCC::of("imod"))
      read = read_into(instrument_modulators, Modulator::read_from_chunk(reader, size));
    else if (id == FourCC::of("igen"))
      read = read_into(instrument_generators, Generator::read_from_chunk(reader, size));
    else if (id == FourCC::of("shdr"))
      read = read_into(sample_headers, SampleHeader::read_from_chunk(reader, size));
    else
      return std::unexpected(SoundFontError::list_contains_unknown_id(id));
    if (!read) return std::unexpected(read.error());
  }

  // The modulator lists are not asked for below, as a bank may go without them. If several others
  // are absent, the first in this order is reported.
  auto missing = [](const char* id) { return std::unexpected(SoundFontError::sub_chunk_not_found(FourCC::of(id))); };
  if (!preset_infos) return missing("PHDR");
  if (!preset_bags) return missing("PBAG");
  if (!preset_generators) return missing("PGEN");
  if (!instrument_infos) return missing("INST");
  if (!instrument_bags) return missing("IBAG");
  if (!instrument_generators) return missing("IGEN");
  if (!sample_headers) return missing("SHDR");
  // Stands in for an absent modulator list. Being an lvalue, it lets the conditionals below yield
  // a reference rather than a copy.
  const std::vector<Modulator> none;

  // The order follows the dependencies: instruments need their zones and the sample headers, and
  // presets need their zones and the finished instruments.
  auto instrument_zones =
      Zone::create(*instrument_bags, *instrument_generators, instrument_modulators ? *instrument_modulators : none);
  if (!instrument_zones) return failure(instrument_zones);
  auto instruments = Instrument::create(*instrument_infos, *instrument_zones, *sample_headers);
  if (!instruments) return failure(instruments);
  auto preset_zones = Zone::create(*preset_bags, *preset_generators, preset_modulators ? *preset_modulators : none);
  if (!preset_zones) return failure(preset_zones);
  auto presets = Preset::create(*preset_infos, *preset_zones, *instruments);
  if (!presets) return failure(presets);

  SoundFontParameters parameters;
  // Moved out only now, because `Instrument::create` and `Preset::create` above still read these
  // lists; moving earlier would hand them emptied ones.
  parameters.sample_headers = std::move(*sample_headers);
  parameters.instruments = std::move(*instruments);
  parameters.presets = std::move(*presets);
  return parameters;
}

std::expected<SoundFont, SoundFontError> SoundFont::create(BinaryReader& reader) {
  const FourCC riff = reader.read_four_cc();
  // Tested before the comparison, so that input that ends too early is reported as a read error
  // and not as a missing RIFF chunk.
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  if (riff != FourCC::of("RIFF")) return failure(SoundFontError::Kind::riff_chunk_not_found);
  reader.read_u32();  // the RIFF size: the lists carry their own sizes
  const FourCC form = reader.read_four_cc();
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  if (form != FourCC::of("sfbk"))
    return std::unexpected(SoundFontError::invalid_riff_chunk_type(FourCC::of("sfbk"), form));

  auto info = soundfont_info::SoundFontInfo::create(reader);
  if (!info) return failure(info);
  auto sample_data = SoundFontSampleData::create(reader);
  if (!sample_data) return failure(sample_data);
  auto parameters = SoundFontParameters::create(reader);
  if (!parameters) return failure(parameters);
  return assemble(std::move(*info), sample_data->bits_per_sample, std::move(sample_data->wave_data),
                  std::move(*parameters));
}

// Neither reader is expected to hold a RIFF header here; each starts directly at its list.
std::expected<SoundFont, SoundFontError> SoundFont::create(BinaryReader& info_reader, WaveData wave_data,
                                                           BinaryReader& parameters_reader) {
  auto info = soundfont_info::SoundFontInfo::create(info_reader);
  if (!info) return failure(info);
  auto parameters = SoundFontParameters::create(parameters_reader);
  if (!parameters) return failure(parameters);
  return assemble(std::move(*info), 16, std::move(wave_data), std::move(*parameters));
}

std::expected<SoundFont, SoundFontError> SoundFont::assemble(soundfont_info::SoundFontInfo info,
                                                             std::int32_t bits_per_sample,
                                                             WaveData wave_data,
                                                             SoundFontParameters parameters) {
  SoundFont bank;
  bank.info_ = std::move(info);
  bank.bits_per_sample_ = bits_per_sample;
  bank.wave_data_ = std::move(wave_data);
  bank.sample_headers_ = std::move(parameters.sample_headers);
  bank.presets_ = std::move(parameters.presets);
  bank.instruments_ = std::move(parameters.instruments);
  // Must follow the moves, since the check reads the bank's own wave data and instruments. On
  // failure the half-made bank is destroyed here and only the error leaves.
  if (auto checked = bank.sanity_check(); !checked) return std::unexpected(checked.error());
  return bank;
}

std::expected<void, SoundFontError> SoundFont::sanity_check() const {
  // Signed, so that comparing it with a negative position does not turn that position into a huge
  // unsigned number.
  const auto length = static_cast<std::int64_t>(wave_data_.size());
  for (const auto& instrument : instruments_) {
    for (const auto& region : instrument.regions) {
      const auto p = region.sample_positions();
      // End above start and below the length also bounds start from above. With 1000 points an end
      // of 999 passes and 1000 is refused; with no points at all, any instrument region fails,
      // while a bank without regions passes.
      const bool inside = p.start >= 0 && p.loop_start >= 0 && p.end >= 0 && p.end < length && p.end > p.start &&
                          p.loop_end >= 0 && p.loop_end < length;
      // The oscillator steps through a sample at a rate proportional to its sample rate: a rate of
      // 0 or below would hold it still or walk it backwards out of the data.
      if (!inside || region.sample_sample_rate <= 0) return failure(SoundFontError::Kind::sanity_check_failed);
    }
  }
  return {};
}

}  // namespace keldra
