#include "soundfont/sf3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "keldra/tests/support/bank_builder.hpp"
#include "soundfont_bank.hpp"
#include "support/ogg_vorbis_writer.hpp"

namespace sf3 = native_engine::sf3;
namespace bb = bank_builder;

namespace {

constexpr std::uint16_t compressed = 0x10;

std::vector<std::int16_t> tone(std::size_t count, double amplitude = 12000.0) {
  std::vector<std::int16_t> points(count);
  for (std::size_t i = 0; i < count; ++i) points[i] = static_cast<std::int16_t>(amplitude * std::sin(0.05 * static_cast<double>(i)));
  return points;
}

const bb::Bytes& mono_stream() {
  static const bb::Bytes stream = ogg_vorbis_writer::encode({tone(1000)});
  return stream;
}

// A bank whose first sample is the Ogg Vorbis stream of 1000 points at byte 0 of the sample data
// (loop points 100 and 900), and whose second is plain, at points 5000 to 5500 (loop points 5100
// and 5400), holding a ramp.
bb::BankModel compressed_model(const bb::Bytes& stream = mono_stream()) {
  auto model = bb::BankModel::tiny();
  model.sample_data.assign(12000, 0);
  std::copy(stream.begin(), stream.end(), model.sample_data.begin());
  for (int p = 5000; p < 5500; ++p) {
    model.sample_data[static_cast<std::size_t>(2 * p)] = static_cast<std::uint8_t>(p - 5000);
    model.sample_data[static_cast<std::size_t>(2 * p + 1)] = static_cast<std::uint8_t>((p - 5000) >> 8);
  }
  model.samples = {{"ogg", 0, static_cast<std::uint32_t>(stream.size()), 100, 900, 44100, 60, 0, 7, 0x0001 | compressed},
                   {"plain", 5000, 5500, 5100, 5400, 22050, 61, 0, 0, 0x0001}};
  model.instruments[0].zones.push_back({{{bb::sample_id, 1}}, {}});
  return model;
}

bb::Bytes convert(const bb::Bytes& upload) {
  auto converted = sf3::convert_or_none(upload);
  EXPECT_TRUE(converted) << converted.error();
  EXPECT_TRUE(converted && converted->has_value()) << "nothing converted";
  return converted && converted->has_value() ? **converted : bb::Bytes{};
}

std::string refusal(const bb::Bytes& upload) {
  auto converted = sf3::convert_or_none(upload);
  return converted ? std::string(converted->has_value() ? "(converted)" : "(none)") : converted.error();
}

std::expected<keldra::SoundFont, keldra::SoundFontError> read(const bb::Bytes& bytes) {
  keldra::BinaryReader reader(bytes);
  return keldra::SoundFont::create(reader);
}

bb::Bytes edited(const std::function<void(bb::BankModel&)>& change_model, const std::function<void(bb::Bank&)>& change_bank = {}) {
  auto model = compressed_model();
  if (change_model) change_model(model);
  auto bank = bb::build(model);
  if (change_bank) change_bank(bank);
  return bank.bytes();
}

// The whole file with the top-level chunks after the form type given here.
bb::Bytes riff_of(const std::vector<bb::Bytes>& chunks) {
  bb::Bytes body = {'s', 'f', 'b', 'k'};
  for (const auto& c : chunks) bb::append(body, c);
  bb::Bytes out = {'R', 'I', 'F', 'F'};
  bb::put32(out, static_cast<std::uint32_t>(body.size()));
  bb::append(out, body);
  return out;
}

// Sets the CRC of every Ogg page again after a test changed its bytes, up to a page that the
// change made run past the end of the stream (its segment count or lengths changed).
void seal_pages(bb::Bytes& stream) {
  std::size_t at = 0;
  while (at + 27 <= stream.size() && std::memcmp(&stream[at], "OggS", 4) == 0) {
    const std::size_t segments = stream[at + 26];
    if (at + 27 + segments > stream.size()) return;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += stream[at + 27 + i];
    if (at + 27 + segments + body > stream.size()) return;
    ogg_page page{&stream[at], static_cast<long>(27 + segments), &stream[at + 27 + segments], static_cast<long>(body)};
    ogg_page_checksum_set(&page);
    at += 27 + segments + body;
  }
}

// A stream whose headers read but whose audio does not decode: the first one-bit change of the
// setup header (with the pages sealed again) that the decoder accepts on opening and fails on reading.
bb::Bytes undecodable_stream() {
  const auto& good = mono_stream();
  for (std::size_t i = 0; i < good.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      auto stream = good;
      stream[i] ^= static_cast<std::uint8_t>(1 << bit);
      seal_pages(stream);
      if (refusal(edited([&](bb::BankModel& m) { m = compressed_model(stream); })).starts_with("A sample does not decode: "))
        return stream;
    }
  return {};
}

std::uint32_t header_field(const keldra::SampleHeader& h, int which) {
  const std::int32_t fields[] = {h.start, h.end, h.start_loop, h.end_loop};
  return static_cast<std::uint32_t>(fields[which]);
}

}  // namespace

TEST(Sf3, RewritesSamplesAndHeaders) {
  const auto upload = bb::build(compressed_model()).bytes();
  const auto converted = convert(upload);
  auto bank = read(converted);
  ASSERT_TRUE(bank) << bank.error().text();
  ASSERT_EQ(bank->sample_headers().size(), 2u);
  const std::uint32_t expected[2][4] = {{0, 1000, 100, 900}, {1046, 1546, 1146, 1446}};
  for (int s = 0; s < 2; ++s)
    for (int f = 0; f < 4; ++f) EXPECT_EQ(header_field(bank->sample_headers()[static_cast<std::size_t>(s)], f), expected[s][f]) << s << "/" << f;
  const auto& first = bank->sample_headers()[0];
  EXPECT_EQ(first.sample_type, 0x0001);  // the compressed bit cleared, the other bits kept
  EXPECT_EQ(first.link, 7);
  EXPECT_EQ(first.name, "ogg");
  EXPECT_EQ(bank->info().version.major_version, 2);
  EXPECT_EQ(bank->info().version.minor_version, 4);

  // Every sample is followed by 46 zero points; the plain one is copied point for point.
  const auto wave = bank->wave_data();
  ASSERT_EQ(wave.size(), 1546u + 46u);
  for (std::size_t p = 1000; p < 1046; ++p) EXPECT_EQ(wave[p], 0) << p;
  for (std::size_t p = 1546; p < wave.size(); ++p) EXPECT_EQ(wave[p], 0) << p;
  for (int p = 0; p < 500; ++p) ASSERT_EQ(wave[static_cast<std::size_t>(1046 + p)], p);
  // The decoded tone is near the one encoded (the codec is lossy).
  const auto original = tone(1000);
  double error = 0, energy = 0;
  for (std::size_t p = 0; p < 1000; ++p) {
    error += std::pow(wave[p] - original[p], 2);
    energy += std::pow(original[p], 2);
  }
  EXPECT_LT(error, 0.01 * energy);
}

TEST(Sf3, ClampsLoopsIntoTheirSamples) {
  auto upload = edited([](bb::BankModel& m) {
    m.samples[0].loop_end = 5000;         // past the decoded length
    m.samples[1].loop_start = 10;         // before the sample's start
    m.samples[1].loop_end = 0xFFFFFFF0u;  // would wrap when moved
  });
  auto bank = read(convert(upload));
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->sample_headers()[0].end_loop, 1000);
  EXPECT_EQ(bank->sample_headers()[1].start_loop, 1046);
  EXPECT_EQ(bank->sample_headers()[1].end_loop, 1546);
}

TEST(Sf3, KeepsTheFirstChannelOfAStereoSample) {
  const auto stereo = ogg_vorbis_writer::encode({tone(1000), std::vector<std::int16_t>(1000, 0)});
  auto bank = read(convert(edited([&](bb::BankModel& m) { m = compressed_model(stereo); })));
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->sample_headers()[0].end, 1000);
  double energy = 0;
  for (std::size_t p = 0; p < 1000; ++p) energy += std::abs(bank->wave_data()[p]);
  EXPECT_GT(energy / 1000, 4000.0);  // the tone, not the silent second channel
}

TEST(Sf3, CopiesInfoAndPresetDataAndDropsTheRest) {
  auto upload = edited({}, [](bb::Bank& b) {
    b.info.erase(b.info.begin());                 // no "ifil"
    b.info.push_back({"ICMT", {'o', 'd', 'd'}, true});  // odd size, with its pad byte
    b.sdta.push_back({"sm24", {1, 2, 3, 4}});
  });
  upload.insert(upload.end(), {'j', 'u', 'n', 'k', 2, 0, 0, 0, 9, 9});  // a top-level chunk of its own
  const auto converted = convert(upload);
  ASSERT_GT(converted.size(), 12u);
  auto top = sf3::chunks(std::span(converted).subspan(12));
  ASSERT_TRUE(top) << top.error();
  ASSERT_EQ(top->size(), 3u);
  auto info = sf3::chunks((*top)[0].data.subspan(4));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].id, "INAM");
  EXPECT_EQ((*info)[1].id, "ICMT");
  EXPECT_EQ((*info)[1].data.size(), 3u);
  auto samples = sf3::chunks((*top)[1].data.subspan(4));
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ((*samples)[0].id, "smpl");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(converted.data() + 8), 4), "sfbk");
  EXPECT_EQ(converted.size(), 8 + (converted[4] | converted[5] << 8 | converted[6] << 16 | static_cast<std::size_t>(converted[7]) << 24));
  // The odd INFO text keeps its size and gets a zero pad byte.
  const auto icmt_end = (*info)[1].data.data() + 3 - converted.data();
  EXPECT_EQ(converted[static_cast<std::size_t>(icmt_end)], 0);
  EXPECT_EQ((*top)[0].data.size() % 2, 0u);
  auto presets = sf3::chunks((*top)[2].data.subspan(4));
  ASSERT_TRUE(presets);
  EXPECT_EQ(presets->size(), 9u);
}

TEST(Sf3, LeavesPlainBanksAlone) {
  auto plain = bb::build(bb::BankModel::tiny()).bytes();
  EXPECT_EQ(refusal(plain), "(none)");
  // Even one that the bank reader refuses, as long as its top level holds.
  auto odd = bb::build(bb::BankModel::tiny());
  odd.pdta.push_back({"zzzz", {}});
  EXPECT_EQ(refusal(odd.bytes()), "(none)");
}

TEST(Sf3, RefusesEachMalformedUploadWithItsText) {
  const bb::Bytes list_of_two = bb::chunk("LIST", {'I', 'N'});
  struct Case {
    const char* what;
    bb::Bytes upload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"shorter than 12 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 's', 'f', 'b'}, "Not a SoundFont"},
      {"not RIFF", edited({}, [](bb::Bank& b) { b.riff = "RIFX"; }), "Not a SoundFont"},
      {"not sfbk", edited({}, [](bb::Bank& b) { b.form = "sfbx"; }), "Not a SoundFont"},
      {"a chunk past the end", riff_of({{'a', 'b', 'c', 'd', 9, 0, 0, 0, 1}}), "The abcd chunk runs past the end of the file"},
      {"an identifier that is not UTF-8", riff_of({{0xFF, 'b', 'c', 'd', 9, 0, 0, 0, 1}}),
       "The \xEF\xBF\xBD" "bcd chunk runs past the end of the file"},
      {"a sub-chunk past the end of its list", riff_of({bb::chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 8, 0, 0, 0})}),
       "The INAM chunk runs past the end of the file"},
      {"a LIST without a type", riff_of({list_of_two}), "A LIST chunk without a type"},
      {"no INFO list", edited({}, [](bb::Bank& b) { b.info_type = "INFX"; }), "The SoundFont misses its INFO, sample or preset data"},
      {"no smpl", edited({}, [](bb::Bank& b) { b.sdta = {{"sm24", {}}}; }), "The SoundFont misses its INFO, sample or preset data"},
      {"no preset data", edited({}, [](bb::Bank& b) { b.pdta_type = "pdtx"; }), "The SoundFont misses its INFO, sample or preset data"},
      {"no sample headers", edited({}, [](bb::Bank& b) { b.remove("shdr"); }), "The SoundFont has no sample headers"},
      {"a stream past the sample data", edited([](bb::BankModel& m) { m.samples[0].end = 12001; }), "Sample 0 lies outside the sample data"},
      {"a stream ending before it starts", edited([](bb::BankModel& m) { m.samples[0].start = 10; m.samples[0].end = 9; }),
       "Sample 0 lies outside the sample data"},
      {"plain points past the sample data", edited([](bb::BankModel& m) { m.samples[1].end = 6001; }), "Sample 1 lies outside the sample data"},
      {"plain points whose byte offset wraps", edited([](bb::BankModel& m) { m.samples[1].end = 0x80000001u; }),
       "Sample 1 lies outside the sample data"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.upload), c.text) << c.what;

  // The decoder's own errors follow the conversion's texts.
  auto zeros = refusal(edited([](bb::BankModel& m) { std::fill(m.sample_data.begin(), m.sample_data.begin() + 3000, 0); }));
  EXPECT_TRUE(zeros.starts_with("Not an Ogg Vorbis sample: ") && zeros.size() > 26) << zeros;
  const auto broken = undecodable_stream();
  ASSERT_FALSE(broken.empty()) << "no change of the stream made it undecodable";
  auto undecodable = refusal(edited([&](bb::BankModel& m) { m = compressed_model(broken); }));
  EXPECT_GT(undecodable.size(), std::string_view("A sample does not decode: ").size()) << undecodable;
}

TEST(Sf3, RefusesAFileThatWouldPassItsLimit) {
  const auto upload = edited({});
  const auto converted = convert(upload);
  ASSERT_FALSE(converted.empty());
  // Exactly at the limit it converts; one byte less refuses, both while decoding a stream and
  // while copying plain points.
  EXPECT_TRUE(sf3::convert_or_none(upload, converted.size()));
  auto refused = sf3::convert_or_none(upload, converted.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The SoundFont is too large");
  // The limit is met wherever the points pass it: before decoding, inside the stream, inside the
  // plain copy and inside the zero points after a sample.
  const std::uint64_t points_bytes = 2 * (1546 + 46);
  const std::uint64_t fixed = converted.size() - points_bytes;
  for (std::uint64_t limit : {fixed - 1, fixed + 2 * 500, fixed + 2 * (1046 + 100), fixed + 2 * (1546 + 10)}) {
    auto small = sf3::convert_or_none(upload, limit);
    ASSERT_FALSE(small) << limit;
    EXPECT_EQ(small.error(), "The SoundFont is too large");
  }
}

// The memory a conversion may take is twice the file it makes (its points, then the bank's and the
// file's): at that it converts, a byte less refuses, wherever the budget runs out.
TEST(Sf3, RefusesABankPastItsMemoryBeforeTakingIt) {
  const auto upload = edited({});
  const auto file = convert(upload);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(sf3::decode_or_none(upload, {.memory = 2 * file.size()}));
  const std::uint64_t points = 1546 + 46, plain = 500 + 2 * 46;
  const std::uint64_t fixed = file.size() - 2 * points;
  // One byte short: before anything (the lists), at the plain points, in the stream, at the end.
  for (const std::uint64_t memory : {2 * fixed - 1, 2 * fixed + 4 * plain - 1, 2 * fixed + 4 * plain + 4 * 500,
                                     2 * file.size() - 1}) {
    auto refused = sf3::decode_or_none(upload, {.memory = memory});
    ASSERT_FALSE(refused) << memory;
    EXPECT_EQ(refused.error(), sf3::needs_more_memory(memory)) << memory;
  }
  EXPECT_EQ(sf3::needs_more_memory(std::uint64_t{3} << 20),
            "The SoundFont needs more memory than the engine gives a bank (3 MiB)");
}

// Forty streams of different lengths between plain samples: the same file on one thread and on
// eight; and of two samples that fail, the one first in the bank is named, however many look.
TEST(Sf3, DecodesOnAnyNumberOfThreadsToTheSameFile) {
  auto model = bb::BankModel::tiny();
  model.sample_data.clear();
  model.samples.clear();
  std::vector<bb::Bytes> streams;
  for (std::size_t s = 0; s < 40; ++s) {
    const auto at = static_cast<std::uint32_t>(model.sample_data.size());
    if (s % 9 == 4) {  // a plain sample now and then, at a point boundary
      bb::append(model.sample_data, bb::points_to_bytes(tone(300 + s)));
      model.samples.push_back({"plain", at / 2, at / 2 + 300 + static_cast<std::uint32_t>(s), at / 2 + 10, at / 2 + 200,
                               44100, 60, 0, 0, 0x0001});
      continue;
    }
    const auto stream = ogg_vorbis_writer::encode({tone(200 + 173 * s, 4000 + 200.0 * double(s))});
    bb::append(model.sample_data, stream);
    if (model.sample_data.size() % 2) model.sample_data.push_back(0);
    model.samples.push_back({"ogg", at, at + static_cast<std::uint32_t>(stream.size()), 20, 150, 44100, 60, 0, 0,
                             0x0001 | compressed});
  }
  const auto upload = bb::build(model).bytes();
  const auto file_on = [&](unsigned threads) {
    auto converted = sf3::decode_or_none(upload, {.threads = threads});
    EXPECT_TRUE(converted && *converted) << threads;
    if (!converted || !*converted) return bb::Bytes{};
    return sf3::write_file((*converted)->info, (*converted)->points, (*converted)->presets);
  };
  const auto one = file_on(1);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(file_on(8), one);
  EXPECT_EQ(file_on(0), one);
  EXPECT_EQ(convert(upload), one);
  auto bank = read(one);
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->sample_headers().size(), 40u);

  // Sample 3 does not decode (slowly found); sample 30 is no stream at all (found at once).
  const auto broken = undecodable_stream();
  ASSERT_FALSE(broken.empty());
  auto damaged = model;
  damaged.sample_data.resize(damaged.sample_data.size() + broken.size() + broken.size() % 2, 0);
  const auto at = static_cast<std::uint32_t>(model.sample_data.size());
  std::copy(broken.begin(), broken.end(), damaged.sample_data.begin() + at);
  damaged.samples[3].start = at;
  damaged.samples[3].end = at + static_cast<std::uint32_t>(broken.size());
  std::fill(damaged.sample_data.begin() + damaged.samples[30].start, damaged.sample_data.begin() + damaged.samples[30].end, 0);
  const auto damaged_upload = bb::build(damaged).bytes();
  for (const unsigned threads : {1u, 8u}) {
    auto refused = sf3::decode_or_none(damaged_upload, {.threads = threads});
    ASSERT_FALSE(refused) << threads;
    EXPECT_TRUE(refused.error().starts_with("A sample does not decode: ")) << threads << ": " << refused.error();
  }
}

TEST(Sf3, ConvertsMuseScoreGeneralLite) {
  std::ifstream in("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3", std::ios::binary);
  const bb::Bytes upload{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(upload.empty()) << "musescore-general-soundfont-small is not installed";
  const auto converted = convert(upload);
  auto bank = read(converted);
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_GE(bank->presets().size(), 128u);
  for (const auto& header : bank->sample_headers()) EXPECT_EQ(header.sample_type & compressed, 0);
}
