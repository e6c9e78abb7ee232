// Builds small SoundFont 2 banks in memory for tests: a `BankModel` describes presets, instruments,
// zones and samples; `build` turns it into the sub-chunks of a bank (`Bank`), which a test may edit
// (drop, replace or add a sub-chunk) before `Bank::bytes` writes the RIFF file.
//
// Header-only; used by the keldra tests and by the engine's SF3 conversion tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bank_builder {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void put32(Bytes& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
inline void put_id(Bytes& out, std::string_view id) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : ' ');
}
// A fixed-length name field: the text, then zero bytes up to `width`.
inline void put_name(Bytes& out, std::string_view name, std::size_t width = 20) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A chunk as the bank reader expects it: identifier, size, data, no pad byte.
inline Bytes chunk(std::string_view id, const Bytes& data) {
  Bytes out;
  put_id(out, id);
  put32(out, static_cast<std::uint32_t>(data.size()));
  append(out, data);
  return out;
}

inline Bytes points_to_bytes(const std::vector<std::int16_t>& points) {
  Bytes out;
  for (auto p : points) put16(out, static_cast<std::uint16_t>(p));
  return out;
}

struct SubChunk {
  std::string id;
  Bytes data;
  bool pad = false;  // a zero byte after odd data, as RIFF files outside SoundFonts have it
};

// The three lists of a bank as sub-chunks, in file order.
struct Bank {
  std::vector<SubChunk> info;
  std::vector<SubChunk> sdta;
  std::vector<SubChunk> pdta;
  std::string riff = "RIFF";
  std::string form = "sfbk";
  std::string info_type = "INFO", sdta_type = "sdta", pdta_type = "pdta";

  static Bytes list(std::string_view type, const std::vector<SubChunk>& subs) {
    Bytes data;
    put_id(data, type);
    for (const auto& sub : subs) {
      append(data, chunk(sub.id, sub.data));
      if (sub.pad && sub.data.size() % 2) data.push_back(0);
    }
    return chunk("LIST", data);
  }

  Bytes bytes() const {
    Bytes body;
    put_id(body, form);
    append(body, list(info_type, info));
    append(body, list(sdta_type, sdta));
    append(body, list(pdta_type, pdta));
    Bytes out;
    put_id(out, riff);
    put32(out, static_cast<std::uint32_t>(body.size()));
    append(out, body);
    return out;
  }

  std::vector<SubChunk>& list_holding(std::string_view id) {
    for (auto* l : {&info, &sdta, &pdta})
      for (auto& sub : *l)
        if (sub.id == id) return *l;
    return pdta;
  }
  Bytes& data(std::string_view id) {
    auto& l = list_holding(id);
    return std::find_if(l.begin(), l.end(), [&](const SubChunk& s) { return s.id == id; })->data;
  }
  void remove(std::string_view id) {
    auto& l = list_holding(id);
    std::erase_if(l, [&](const SubChunk& s) { return s.id == id; });
  }
};

struct Gen {
  std::uint16_t type;
  std::int16_t amount;
};
struct Mod {
  std::uint16_t source = 0, destination = 0;
  std::int16_t amount = 0;
  std::uint16_t amount_source = 0, transform = 0;
};
struct ZoneSpec {
  std::vector<Gen> generators;
  std::vector<Mod> modulators;
};
struct InstrumentSpec {
  std::string name = "instrument";
  std::vector<ZoneSpec> zones;
};
struct PresetSpec {
  std::string name = "preset";
  std::uint16_t patch = 0, bank = 0;
  std::vector<ZoneSpec> zones;
};
struct SampleSpec {
  std::string name = "sample";
  std::uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0;
  std::int32_t sample_rate = 44100;
  std::uint8_t pitch = 60;
  std::int8_t correction = 0;
  std::uint16_t link = 0, type = 1;
};

constexpr std::uint16_t sample_id = 53, instrument = 41, key_range = 43, velocity_range = 44;

inline std::int16_t range(int low, int high) { return static_cast<std::int16_t>(low | high << 8); }

struct BankModel {
  std::string name = "tiny bank";
  std::vector<PresetSpec> presets;
  std::vector<InstrumentSpec> instruments;
  std::vector<SampleSpec> samples;
  Bytes sample_data;  // the "smpl" data as it is written

  // One preset (0:0) of one instrument with one zone that plays one looped sample of 100 points,
  // followed by 46 zero points as the format asks.
  static BankModel tiny() {
    BankModel m;
    std::vector<std::int16_t> points(146, 0);
    for (int i = 0; i < 100; ++i) points[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i * 100);
    m.sample_data = points_to_bytes(points);
    m.samples.push_back({"tone", 0, 100, 10, 90, 44100, 60, 0, 0, 1});
    m.instruments.push_back({"tone instrument", {ZoneSpec{{{sample_id, 0}}, {}}}});
    m.presets.push_back({"tone preset", 0, 0, {ZoneSpec{{{instrument, 0}}, {}}}});
    return m;
  }
};

// Writes the bag, generator and modulator sub-chunks for a list of zone runs.
inline void write_zones(const std::vector<const std::vector<ZoneSpec>*>& owners, Bytes& bags, Bytes& gens, Bytes& mods) {
  std::uint16_t gen_index = 0, mod_index = 0;
  for (const auto* zones : owners)
    for (const auto& zone : *zones) {
      put16(bags, gen_index);
      put16(bags, mod_index);
      for (const auto& g : zone.generators) {
        put16(gens, g.type);
        put16(gens, static_cast<std::uint16_t>(g.amount));
        ++gen_index;
      }
      for (const auto& m : zone.modulators) {
        put16(mods, m.source);
        put16(mods, m.destination);
        put16(mods, static_cast<std::uint16_t>(m.amount));
        put16(mods, m.amount_source);
        put16(mods, m.transform);
        ++mod_index;
      }
    }
  put16(bags, gen_index);  // terminal records
  put16(bags, mod_index);
  put32(gens, 0);
  for (int i = 0; i < 10; ++i) mods.push_back(0);
}

inline Bank build(const BankModel& m) {
  Bank bank;
  Bytes version;
  put16(version, 2);
  put16(version, 1);
  bank.info.push_back({"ifil", version});
  Bytes name(m.name.begin(), m.name.end());
  name.push_back(0);
  if (name.size() % 2) name.push_back(0);
  bank.info.push_back({"INAM", name});
  bank.sdta.push_back({"smpl", m.sample_data});

  Bytes phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
  std::uint16_t zone = 0;
  std::vector<const std::vector<ZoneSpec>*> preset_zones, instrument_zones;
  for (const auto& p : m.presets) {
    put_name(phdr, p.name);
    put16(phdr, p.patch);
    put16(phdr, p.bank);
    put16(phdr, zone);
    put32(phdr, 0);
    put32(phdr, 0);
    put32(phdr, 0);
    zone = static_cast<std::uint16_t>(zone + p.zones.size());
    preset_zones.push_back(&p.zones);
  }
  put_name(phdr, "EOP");
  put16(phdr, 0);
  put16(phdr, 0);
  put16(phdr, zone);
  put32(phdr, 0);
  put32(phdr, 0);
  put32(phdr, 0);
  write_zones(preset_zones, pbag, pgen, pmod);

  zone = 0;
  for (const auto& i : m.instruments) {
    put_name(inst, i.name);
    put16(inst, zone);
    zone = static_cast<std::uint16_t>(zone + i.zones.size());
    instrument_zones.push_back(&i.zones);
  }
  put_name(inst, "EOI");
  put16(inst, zone);
  write_zones(instrument_zones, ibag, igen, imod);

  auto put_sample = [&](const SampleSpec& s) {
    put_name(shdr, s.name);
    put32(shdr, s.start);
    put32(shdr, s.end);
    put32(shdr, s.loop_start);
    put32(shdr, s.loop_end);
    put32(shdr, static_cast<std::uint32_t>(s.sample_rate));
    shdr.push_back(s.pitch);
    shdr.push_back(static_cast<std::uint8_t>(s.correction));
    put16(shdr, s.link);
    put16(shdr, s.type);
  };
  for (const auto& s : m.samples) put_sample(s);
  SampleSpec terminal;
  terminal.name = "EOS";
  terminal.sample_rate = 0;
  terminal.pitch = 0;
  terminal.type = 0;
  put_sample(terminal);

  bank.pdta = {{"phdr", phdr}, {"pbag", pbag}, {"pmod", pmod}, {"pgen", pgen}, {"inst", inst},
               {"ibag", ibag}, {"imod", imod}, {"igen", igen}, {"shdr", shdr}};
  return bank;
}

}  // namespace bank_builder
