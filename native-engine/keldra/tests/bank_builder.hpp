// Builds small SoundFont 2 banks in memory for tests, so that every number a test checks comes
// from a bank whose every value the test chose. Instrument zones name their sample and preset
// zones their instrument by index; the builder writes that generator last, as the format wants.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binary_reader.hpp"
#include "modulator.hpp"
#include "soundfont_bank.hpp"

namespace keldra_test {

// Loop points stay relative here; Bank::bytes() adds the sample's place in the shared point data
// when it writes the header.
struct BankSample {
  std::vector<std::int16_t> points;
  std::int32_t loop_start = 0, loop_end = 0;  // relative to the sample's first point
  std::int32_t sample_rate = 48000;
  std::uint8_t original_pitch = 60;
  std::int8_t pitch_correction = 0;
};

// Generators are written in the order given and the link after them, so a test must not put the
// link among the generators itself.
struct BankZone {
  std::vector<std::pair<std::uint16_t, std::int16_t>> generators;
  std::vector<keldra::Modulator> modulators;
  std::optional<std::int16_t> link;  // sample (instrument zone) or instrument (preset zone); none: global
};

struct BankInstrument {
  std::vector<BankZone> zones;
};

struct BankPreset {
  std::uint16_t patch = 0, bank = 0;
  std::vector<BankZone> zones;
};

// Links are indexes into these vectors. They are written as they stand, without a range check, so
// a test can also describe a bank with a wrong link.
struct Bank {
  std::vector<BankSample> samples;
  std::vector<BankInstrument> instruments;
  std::vector<BankPreset> presets;

  std::vector<std::uint8_t> bytes() const;
  // The bank as the synthesizer takes it; fails the test when it does not load.
  std::shared_ptr<const keldra::SoundFont> load() const;
};

// A one-sample, one-instrument, one-preset bank: a looped square wave of 100 points at 48000 Hz,
// with the instrument zone's generators (beside the sample link) as given.
Bank square_bank(std::vector<std::pair<std::uint16_t, std::int16_t>> instrument_generators = {},
                 std::vector<std::pair<std::uint16_t, std::int16_t>> preset_generators = {});

// ---- implementation ----

namespace detail {

// A growing byte buffer for little-endian data. A chunk's size comes before its data, so the inner
// writer must be complete before it is handed to chunk() or list(), which copy its bytes.
class Writer {
public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  // Low byte first: 0x1234 becomes 34 12. The wider and the signed writers all come down to this
  // order.
  void u16(std::uint16_t v) { u8(v & 0xFF), u8(v >> 8); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  // Fills exactly `width` bytes: a shorter text is padded with zeros, a longer one is cut, and one
  // of just that width gets no closing zero.
  void text(const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
  }
  void id(const char* four) { for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(four[i])); }
  // The size counts the data without the eight bytes of name and size. No pad byte is written, so
  // the data must have an even length, as all the records built below do.
  void chunk(const char* four, const Writer& data) {
    id(four);
    u32(static_cast<std::uint32_t>(data.bytes_.size()));
    append(data);
  }
  // The list type counts as part of the content, hence the 4: the INFO list holds one 12-byte
  // chunk and states a size of 16.
  void list(const char* type, const Writer& data) {
    id("LIST");
    u32(static_cast<std::uint32_t>(data.bytes_.size() + 4));
    id(type);
    append(data);
  }
  void append(const Writer& other) { bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end()); }
  // Moves the buffer out, so the writer is not to be read afterwards.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }
  std::size_t size() const { return bytes_.size(); }

private:
  std::vector<std::uint8_t> bytes_;
};

// The bag, generator and modulator records of all zones of one kind, instrument or preset. A bag
// holds just the indexes of its zone's first generator and modulator; the zone ends where the next
// bag's indexes begin.
struct ZoneLists {
  Writer bags, generators, modulators;
  std::uint16_t generator_count = 0, modulator_count = 0, bag_count = 0;

  void add(const BankZone& zone, std::uint16_t link_type) {
    // Written before the counts grow, so the bag points at this zone's own first entries. With 3
    // generators already stored, it holds 3.
    bags.u16(generator_count), bags.u16(modulator_count);
    ++bag_count;
    for (const auto& [type, amount] : zone.generators) {
      generators.u16(type), generators.i16(amount);
      ++generator_count;
    }
    if (zone.link) {
      generators.u16(link_type), generators.i16(*zone.link);
      ++generator_count;
    }
    for (const auto& m : zone.modulators) {
      modulators.u16(m.source), modulators.u16(m.destination), modulators.i16(m.amount);
      modulators.u16(m.amount_source), modulators.u16(m.transform);
      ++modulator_count;
    }
  }
  // Call once, after the last add(). The closing bag marks the end of the last zone, and one zero
  // generator (4 bytes) and one zero modulator (10 bytes) close their lists. None of these raise
  // the counts, so bag_count remains the index of the closing bag.
  void finish() {
    bags.u16(generator_count), bags.u16(modulator_count);
    generators.u32(0);
    for (int i = 0; i < 10; ++i) modulators.u8(0);
  }
};

}  // namespace detail

// Works from the inside out: sample points with their headers, then zones with the records that
// point into them, and last the chunks and lists around them, since each outer size depends on
// finished content.
inline std::vector<std::uint8_t> Bank::bytes() const {
  using detail::Writer;
  Writer info, ifil;
  // The format version, major 2 and minor 1.
  ifil.u16(2), ifil.u16(1);
  info.chunk("ifil", ifil);

  Writer points, headers;
  // Counts sample points, not bytes, as the header positions do.
  std::int32_t at = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    for (auto p : s.points) points.i16(p);
    // The format asks for at least 46 zero points after each sample, so that interpolation can
    // read past its end. After a sample of 100 points the next one starts at 146.
    for (int pad = 0; pad < 46; ++pad) points.i16(0);
    headers.text("sample " + std::to_string(i), 20);
    headers.i32(at), headers.i32(at + static_cast<std::int32_t>(s.points.size()));
    headers.i32(at + s.loop_start), headers.i32(at + s.loop_end);
    headers.i32(s.sample_rate), headers.u8(s.original_pitch), headers.u8(static_cast<std::uint8_t>(s.pitch_correction));
    // No linked sample, and type 1, a mono sample.
    headers.u16(0), headers.u16(1);
    at += static_cast<std::int32_t>(s.points.size()) + 46;
  }
  headers.text("EOS", 20);
  // With the 20 bytes of the name this makes 46, the size of a sample header.
  for (int i = 0; i < 26; ++i) headers.u8(0);
  Writer sdta;
  sdta.chunk("smpl", points);

  detail::ZoneLists instrument_zones, preset_zones;
  Writer inst, phdr;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    // Taken before this instrument's zones are added, so it is the index of its first bag. The
    // next record's index ends the range, which is why the closing EOI record is needed as well.
    inst.text("instrument " + std::to_string(i), 20), inst.u16(instrument_zones.bag_count);
    // 53 is the generator that names a sample; preset zones use 41, which names an instrument.
    for (const auto& zone : instruments[i].zones) instrument_zones.add(zone, 53);
  }
  inst.text("EOI", 20), inst.u16(instrument_zones.bag_count);
  instrument_zones.finish();
  for (std::size_t i = 0; i < presets.size(); ++i) {
    phdr.text("preset " + std::to_string(i), 20), phdr.u16(presets[i].patch), phdr.u16(presets[i].bank);
    phdr.u16(preset_zones.bag_count), phdr.u32(0), phdr.u32(0), phdr.u32(0);
    for (const auto& zone : presets[i].zones) preset_zones.add(zone, 41);
  }
  phdr.text("EOP", 20), phdr.u16(0), phdr.u16(0), phdr.u16(preset_zones.bag_count);
  phdr.u32(0), phdr.u32(0), phdr.u32(0);
  preset_zones.finish();

  // The format fixes the order of these nine chunks, so keep it when changing anything here.
  Writer pdta;
  pdta.chunk("phdr", phdr);
  pdta.chunk("pbag", preset_zones.bags);
  pdta.chunk("pmod", preset_zones.modulators);
  pdta.chunk("pgen", preset_zones.generators);
  pdta.chunk("inst", inst);
  pdta.chunk("ibag", instrument_zones.bags);
  pdta.chunk("imod", instrument_zones.modulators);
  pdta.chunk("igen", instrument_zones.generators);
  pdta.chunk("shdr", headers);

  Writer body;
  body.id("sfbk");
  body.list("INFO", info);
  body.list("sdta", sdta);
  body.list("pdta", pdta);
  Writer file;
  file.chunk("RIFF", body);
  return file.take();
}

// Builds the bytes anew on each call. A load error becomes an exception carrying the loader's own
// text, so the failing test shows the reason.
inline std::shared_ptr<const keldra::SoundFont> Bank::load() const {
  const auto data = bytes();
  keldra::BinaryReader reader(data);
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) throw std::runtime_error("the test bank does not load: " + bank.error().text());
  return std::make_shared<const keldra::SoundFont>(std::move(*bank));
}

// The wave repeats every 20 points, ten up and ten down, which is 2400 Hz at 48000 Hz. The loop
// from 20 to 80 spans three whole periods, so it closes without a jump.
inline Bank square_bank(std::vector<std::pair<std::uint16_t, std::int16_t>> instrument_generators,
                        std::vector<std::pair<std::uint16_t, std::int16_t>> preset_generators) {
  BankSample square;
  for (int n = 0; n < 100; ++n) square.points.push_back(n % 20 < 10 ? 16384 : -16384);
  square.loop_start = 20;
  square.loop_end = 80;
  instrument_generators.insert(instrument_generators.begin(), {54, 1});  // continuous loop
  Bank bank;
  bank.samples.push_back(std::move(square));
  // The link 0 names the bank's single sample; in the preset below it names the single instrument.
  // Having a link also keeps either zone from being global.
  bank.instruments.push_back({{BankZone{std::move(instrument_generators), {}, 0}}});
  bank.presets.push_back({0, 0, {BankZone{std::move(preset_generators), {}, 0}}});
  return bank;
}

}  // namespace keldra_test
