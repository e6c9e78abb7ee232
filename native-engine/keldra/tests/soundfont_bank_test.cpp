/*
 * Feeds the SoundFont reader banks built in memory and checks what it loads and the exact text
 * with which it refuses the rest. A test starts from the tiny model, changes the model before it
 * is laid out or the sub-chunks after it, and passes the resulting bytes to the reader. Several
 * tests also write the bytes to a temporary file, because reading from a path must give the same
 * bank or the same refusal as reading from memory. Two tests use a General MIDI bank installed on
 * the system.
 */
#include "soundfont_bank.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/bank_builder.hpp"

namespace bb = bank_builder;
using keldra::BinaryReader;
using keldra::SoundFont;

namespace {

// A file that cannot be opened gives an empty vector, because the iterator of a failed stream
// equals the end iterator. Callers tell a missing bank by that.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Callers pass temporary bytes and use the bank after they are gone, and the reader ends with this
// call, so the bank must not refer to either.
std::expected<SoundFont, keldra::SoundFontError> read(const bb::Bytes& bytes) {
  BinaryReader reader(bytes);
  return SoundFont::create(reader);
}

// A bank that loads gives "(loaded)" instead of an error text, so a comparison with an expected
// refusal fails with a readable message.
std::string refusal(const bb::Bytes& bytes) {
  auto bank = read(bytes);
  return bank ? std::string("(loaded)") : bank.error().text();
}

// The two hooks act at different stages. A change to the model is laid out by the builder, so
// sizes, zone indices and terminal records still agree with it. A change to the bank comes after
// the layout, so it can break exactly one of those relations; only the chunk sizes are still
// computed afterwards, by `bytes()`. An empty function skips its stage.
bb::Bytes built(const std::function<void(bb::BankModel&)>& change_model,
                const std::function<void(bb::Bank&)>& change_bank = {}) {
  auto model = bb::BankModel::tiny();
  if (change_model) change_model(model);
  auto bank = bb::build(model);
  if (change_bank) change_bank(bank);
  return bank.bytes();
}

bb::Bytes edited(const std::function<void(bb::Bank&)>& change) { return built({}, change); }

// Overwrites two bytes in place, low byte first as in the file. Both `at` and `at + 1` must
// already lie inside the data.
void set_u16(bb::Bytes& data, std::size_t at, std::uint16_t value) {
  data[at] = static_cast<std::uint8_t>(value);
  data[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A file of the given bytes for one test, removed after it.
struct TemporaryFile {
  // The object's address keeps apart the names of files that exist at the same time in one
  // process. The stream closes at the end of the constructor, so the bytes are written out before
  // a test opens the path.
  explicit TemporaryFile(const bb::Bytes& bytes)
      : path(std::filesystem::temp_directory_path() /
             ("keldra-bank-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".sf2")) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // This also runs when an ASSERT leaves the test early. The `error_code` overload reports a
  // failed removal without throwing, which a destructor must not do.
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  // A copy would remove the same path a second time, and the first removal would take the file
  // from the object still using it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  std::filesystem::path path;
};

}  // namespace

TEST(SoundFont, ReadsTheTinyBank) {
  auto bank = read(built({}));
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->info().bank_name, "tiny bank");
  EXPECT_EQ(bank->info().version.major_version, 2);
  EXPECT_EQ(bank->info().version.minor_version, 1);
  EXPECT_EQ(bank->bits_per_sample(), 16);
  // 100 points of tone and the 46 zero points after it. Point i holds i * 100, so the last one of
  // the tone, at 99, is 9900.
  ASSERT_EQ(bank->wave_data().size(), 146u);
  EXPECT_EQ(bank->wave_data()[99], 9900);
  // The builder writes two sample headers, but the terminal "EOS" record is not counted. The same
  // holds for the terminal preset and instrument below.
  ASSERT_EQ(bank->sample_headers().size(), 1u);
  const auto& header = bank->sample_headers()[0];
  EXPECT_EQ(header.name, "tone");
  EXPECT_EQ(header.end, 100);
  EXPECT_EQ(header.start_loop, 10);
  EXPECT_EQ(header.sample_rate, 44100);
  ASSERT_EQ(bank->presets().size(), 1u);
  EXPECT_EQ(bank->presets()[0].name, "tone preset");
  ASSERT_EQ(bank->presets()[0].regions.size(), 1u);
  ASSERT_EQ(bank->instruments().size(), 1u);
  ASSERT_EQ(bank->instruments()[0].regions.size(), 1u);
  const auto& region = bank->instruments()[0].regions[0];
  EXPECT_EQ(region.sample_end, 100);
  EXPECT_EQ(region.sample_sample_rate, 44100);
  EXPECT_EQ(region.sample_original_pitch, 60);
  // Without "pmod" and "imod" data the instrument regions still carry the default modulators.
  EXPECT_EQ(region.modulators.size(), 2u);
  EXPECT_TRUE(bank->presets()[0].regions[0].modulators.empty());
}

// Most cases put one defect into the tiny bank, so the text shows which check caught it.
// Identifiers are quoted in the message with a control byte shown as '?'.
TEST(SoundFont, RefusesEachMalformedBankWithItsText) {
  struct Case {
    const char* what;
    bb::Bytes bytes;
    std::string text;
  };
  // Offsets in the edits follow from the record sizes. A preset record has 38 bytes with its zone
  // index at 24, so 38 + 24 is the terminal record's index; instruments have 22 bytes with the
  // index at 20. A bag has 4 bytes, so offset 4 in "ibag" is the terminal generator index.
  // Instrument -1 is reported as 2^64 - 1. In the range cases, end 100 with offset -100 lands on
  // start 0 and is refused, as is end 146 with 146 points: start must be below end, and end below
  // the point count. Offset generators go in front so the sample link stays last.
  const std::vector<Case> cases = {
      {"empty file", {}, "failed to fill whole buffer"},
      {"not RIFF", edited([](bb::Bank& b) { b.riff = "RIFX"; }), "the RIFF chunk was not found"},
      {"wrong form", edited([](bb::Bank& b) { b.form = "sfbx"; }),
       "the type of the RIFF chunk must be 'sfbk', but was 'sfbx'"},
      {"INFO list not a LIST", [] {
         auto bytes = edited({});
         // The builder has no field for the "LIST" identifier, so the byte is patched. The RIFF
         // identifier, size and form take 12 bytes; the first list starts there and its 'S' is at
         // 14.
         bytes[12 + 2] = 's';  // "LIST" -> "LIsT"
         return bytes;
       }(),
       "the LIST chunk was not found"},
      {"INFO list of another type", edited([](bb::Bank& b) { b.info_type = "INFX"; }),
       "the type of the LIST chunk must be 'INFO', but was 'INFX'"},
      {"sample list of another type", edited([](bb::Bank& b) { b.sdta_type = "sdtb"; }),
       "the type of the LIST chunk must be 'sdta', but was 'sdtb'"},
      {"preset list of another type", edited([](bb::Bank& b) { b.pdta_type = "pdt\x01"; }),
       "the type of the LIST chunk must be 'pdta', but was 'pdt?'"},
      {"unknown INFO sub-chunk", edited([](bb::Bank& b) { b.info.push_back({"INAX", {0, 0}}); }),
       "the INFO list contains an unknown ID 'INAX'"},
      {"unknown INFO sub-chunk with a control byte", edited([](bb::Bank& b) { b.info.push_back({"a\x01" "cd", {}}); }),
       "the INFO list contains an unknown ID 'a?cd'"},
      {"unknown sample sub-chunk", edited([](bb::Bank& b) { b.sdta.push_back({"smpx", {0, 0}}); }),
       "the INFO list contains an unknown ID 'smpx'"},
      {"unknown preset data sub-chunk", edited([](bb::Bank& b) { b.pdta.push_back({"zzzz", {}}); }),
       "the INFO list contains an unknown ID 'zzzz'"},
      {"no smpl", edited([](bb::Bank& b) { b.sdta = {{"sm24", {0, 0}}}; }), "no valid sample data was found"},
      {"compressed samples", built([](bb::BankModel& m) { m.sample_data = {'O', 'g', 'g', 'S', 0, 2}; }),
       "SoundFont3 is not yet supported"},
      {"empty preset data list", edited([](bb::Bank& b) { b.pdta.clear(); }), "the 'PHDR' sub-chunk was not found"},
      {"no pbag", edited([](bb::Bank& b) { b.remove("pbag"); }), "the 'PBAG' sub-chunk was not found"},
      {"no pgen", edited([](bb::Bank& b) { b.remove("pgen"); }), "the 'PGEN' sub-chunk was not found"},
      {"no inst", edited([](bb::Bank& b) { b.remove("inst"); }), "the 'INST' sub-chunk was not found"},
      {"no ibag", edited([](bb::Bank& b) { b.remove("ibag"); }), "the 'IBAG' sub-chunk was not found"},
      {"no igen", edited([](bb::Bank& b) { b.remove("igen"); }), "the 'IGEN' sub-chunk was not found"},
      {"no shdr", edited([](bb::Bank& b) { b.remove("shdr"); }), "the 'SHDR' sub-chunk was not found"},
      {"phdr of 37 bytes", edited([](bb::Bank& b) { b.data("phdr").pop_back(); }), "the preset list is invalid"},
      {"preset zones past the zone list", edited([](bb::Bank& b) { set_u16(b.data("phdr"), 38 + 24, 3); }),
       "the preset list is invalid"},
      {"preset of an instrument that is not there",
       built([](bb::BankModel& m) { m.presets[0].zones[0].generators = {{bb::instrument, 5}}; }),
       "the preset with the ID '0' contains an invalid instrument ID '5'"},
      {"preset of a negative instrument",
       built([](bb::BankModel& m) { m.presets[0].zones[0].generators = {{bb::instrument, -1}}; }),
       "the preset with the ID '0' contains an invalid instrument ID '18446744073709551615'"},
      {"preset without a zone", built([](bb::BankModel& m) { m.presets.insert(m.presets.begin(), bb::PresetSpec{}); }),
       "the preset with the ID '0' has no zone"},
      {"only the terminal preset", edited([](bb::Bank& b) { b.data("phdr").erase(b.data("phdr").begin(), b.data("phdr").begin() + 38); }),
       "no valid preset was found"},
      {"inst of 21 bytes", edited([](bb::Bank& b) { b.data("inst").pop_back(); }), "the instrument list is invalid"},
      {"instrument zones past the zone list", edited([](bb::Bank& b) { set_u16(b.data("inst"), 22 + 20, 4); }),
       "the instrument list is invalid"},
      {"instrument of a sample that is not there",
       built([](bb::BankModel& m) { m.instruments[0].zones[0].generators = {{bb::sample_id, 3}}; }),
       "the instrument with the ID '0' contains an invalid sample ID '3'"},
      {"shdr with the terminal record only", built([](bb::BankModel& m) { m.samples.clear(); }),
       "the instrument with the ID '0' contains an invalid sample ID '0'"},
      {"instrument without a zone",
       built([](bb::BankModel& m) { m.instruments.push_back(m.instruments[0]); m.instruments[0].zones.clear(); }),
       "the instrument with the ID '0' has no zone"},
      {"only the terminal instrument", edited([](bb::Bank& b) { b.data("inst").resize(22); }),
       "no valid instrument was found"},
      {"shdr of 45 bytes", edited([](bb::Bank& b) { b.data("shdr").pop_back(); }), "the sample header list is invalid"},
      {"pbag of 6 bytes", edited([](bb::Bank& b) { b.data("pbag").resize(6); }), "the zone list is invalid"},
      {"zone generators past the generator list", edited([](bb::Bank& b) { set_u16(b.data("ibag"), 4, 9); }),
       "the zone list is invalid"},
      {"one bag record", edited([](bb::Bank& b) { b.data("ibag").resize(4); }), "no valid zone was found"},
      {"igen of 0 bytes", edited([](bb::Bank& b) { b.data("igen").clear(); }), "the generator list is invalid"},
      {"igen of 6 bytes", edited([](bb::Bank& b) { b.data("igen").resize(6); }), "the generator list is invalid"},
      {"pmod of 25 bytes", edited([](bb::Bank& b) { b.data("pmod").resize(25); }), "the modulator list is invalid"},
      {"start offset below 0",
       built([](bb::BankModel& m) { m.instruments[0].zones[0].generators.insert(m.instruments[0].zones[0].generators.begin(), {0, -1}); }),
       "sanity check failed"},
      {"end offset onto the start",
       built([](bb::BankModel& m) { m.instruments[0].zones[0].generators.insert(m.instruments[0].zones[0].generators.begin(), {1, -100}); }),
       "sanity check failed"},
      {"end at the end of the wave data", built([](bb::BankModel& m) { m.samples[0].end = 146; }), "sanity check failed"},
      {"loop end past the wave data", built([](bb::BankModel& m) { m.samples[0].loop_end = 200; }),
       "sanity check failed"},
      {"sample rate of 0", built([](bb::BankModel& m) { m.samples[0].sample_rate = 0; }), "sanity check failed"},
      {"negative sample rate", built([](bb::BankModel& m) { m.samples[0].sample_rate = -44100; }),
       "sanity check failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.bytes), c.text) << c.what;
    // Read from a file, the same refusal.
    const TemporaryFile file(c.bytes);
    auto from_file = SoundFont::read_file(file.path);
    // This must stop the test, since asking a loaded result for its error is undefined. The
    // comparison above only records a failure, so the remaining cases still run.
    ASSERT_FALSE(from_file) << c.what;
    EXPECT_EQ(from_file.error(), c.text) << c.what << " (from a file)";
  }
}

TEST(SoundFont, RefusesEveryCutBeforeTheEndOfThePresetData) {
  const auto whole = built({});
  // If the whole bank did not load, the cuts below could be refused for a reason that has nothing
  // to do with their length.
  ASSERT_TRUE(read(whole));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    bb::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    // A cut exactly between two sub-chunks gives this text too, not a "was not found" one, because
    // the size field of the list still counts the bytes that are gone.
    ASSERT_EQ(refusal(cut), "failed to fill whole buffer") << "cut at " << length;
  }
}

TEST(SoundFont, RefusesASubChunkLargerThanTheBankWithoutReservingIt) {
  // A size field of nearly 4 GB must end the read, not allocate.
  auto bytes = edited([](bb::Bank& b) { b.sdta = {{"smpl", {}}}; });
  auto at = std::search(bytes.begin(), bytes.end(), std::begin("smpl"), std::begin("smpl") + 4);
  ASSERT_NE(at, bytes.end());
  // The four size bytes follow the four identifier bytes. They held 0 for the empty data and now
  // read 4294967295, while the enclosing list keeps its small size.
  std::fill(at + 4, at + 8, 0xFF);
  EXPECT_EQ(refusal(bytes), "failed to fill whole buffer");
}

TEST(SoundFont, ReadsTheInfoList) {
  // A version whose size field says 6 is read as four bytes; the next identifier follows them.
  auto bytes = edited([](bb::Bank& b) {
    b.info.clear();
    b.info.push_back({"ICMT", {'c', 'o', 'm', 'm', 'e', 'n', 't', 0}});
    // The text ends at the zero byte, so 'x' is dropped; 0x80 becomes '?', but the tab is kept.
    // The result is the "t?\tl" expected below.
    b.info.push_back({"ISFT", {'t', 0x80, '\t', 'l', 0, 'x'}});
  });
  auto ifil = bb::chunk("ifil", {2, 0, 4, 0});
  // Byte 4 is the low byte of the size, after the identifier. The data stays four bytes long, so a
  // reader that trusted the 6 would swallow the first two bytes of "ICMT".
  ifil[4] = 6;
  const auto info_at = static_cast<std::size_t>(
      std::search(bytes.begin(), bytes.end(), std::begin("INFO"), std::begin("INFO") + 4) - bytes.begin());
  // Placed right after the type, the version becomes the first sub-chunk. The list size goes from
  // 34 to 46, which still fits its low byte, so updating that one byte is enough. The outer RIFF
  // size is left as it was, which the reader accepts.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(info_at + 4), ifil.begin(), ifil.end());
  // The INFO list grew by the chunk; its size field sits just before its type.
  bytes[info_at - 4] = static_cast<std::uint8_t>(bytes[info_at - 4] + ifil.size());
  auto bank = read(bytes);
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->info().version.major_version, 2);
  EXPECT_EQ(bank->info().version.minor_version, 4);
  EXPECT_EQ(bank->info().comments, "comment");
  EXPECT_EQ(bank->info().tools, "t?\tl");
  EXPECT_EQ(bank->info().bank_name, "");

  // An INFO list that holds only its type gives empty texts and versions 0.0.
  auto empty = read(edited([](bb::Bank& b) { b.info.clear(); }));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->info().version.major_version, 0);
  EXPECT_EQ(empty->info().rom_version.minor_version, 0);
  EXPECT_EQ(empty->info().bank_name, "");
}

TEST(SoundFont, ReadsWhatTheFormatAllowsBesideTheLists) {
  // The checks after the loop pick cases 0 and 3 by position, so a new case belongs at the end.
  // The last case differs from the loop end of 200 that is refused elsewhere: a loop start beyond
  // the 146 points does not stop the load.
  const std::vector<std::pair<const char*, bb::Bytes>> cases = {
      {"24-bit extension", edited([](bb::Bank& b) { b.sdta.push_back({"sm24", {0, 0, 0, 0}}); })},
      {"wrong RIFF size", [] {
         auto bytes = edited({});
         // Bytes 4 to 7 are the RIFF size, low byte first. Changing the lowest and highest makes
         // it claim about 2 GB, far more than the bank holds.
         bytes[4] = 0x01;
         bytes[7] = 0x7F;
         return bytes;
       }()},
      {"bytes after the preset data", [] {
         auto bytes = edited({});
         bytes.insert(bytes.end(), {'j', 'u', 'n', 'k', 1, 2, 3});
         return bytes;
       }()},
      {"no modulator sub-chunks", edited([](bb::Bank& b) {
         b.remove("pmod");
         b.remove("imod");
       })},
      {"a loop start far past the wave data", built([](bb::BankModel& m) { m.samples[0].loop_start = 1000000; })},
  };
  for (const auto& [what, bytes] : cases) {
    auto bank = read(bytes);
    EXPECT_TRUE(bank) << what << ": " << (bank ? "" : bank.error().text());
  }
  auto with_sm24 = read(cases[0].second);
  ASSERT_TRUE(with_sm24);
  // The extension adds no points: the count is the same as without it.
  EXPECT_EQ(with_sm24->wave_data().size(), 146u);
  auto without_modulators = read(cases[3].second);
  ASSERT_TRUE(without_modulators);
  EXPECT_EQ(without_modulators->instruments()[0].regions[0].modulators.size(), 2u);
}

TEST(SoundFont, ReadsNameFields) {
  struct Case {
    // The raw bytes put into the 20-byte field. The case with a zero byte inside gives its length,
    // 9, because a string made from the bare literal would stop at the zero and lose "xyz".
    std::string field;
    std::string name;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},  // no zero byte: all 20 characters
      {std::string("Piano\0xyz", 9), "Piano"},
      {"Pi\x80no", "Pi?no"},
  };
  for (const auto& c : cases) {
    auto bank = read(built([&](bb::BankModel& m) { m.samples[0].name = c.field; }));
    ASSERT_TRUE(bank) << bank.error().text();
    EXPECT_EQ(bank->sample_headers()[0].name, c.name);
  }
}

TEST(SoundFont, ReadsTimGm6mbWhole) {
  const auto bytes = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2");
  // A missing bank fails this test, whereas the file comparison below just leaves its case out.
  ASSERT_FALSE(bytes.empty()) << "timgm6mb-soundfont is not installed";
  auto bank = read(bytes);
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->bits_per_sample(), 16);
  EXPECT_EQ(bank->info().version.major_version, 2);
  // General MIDI has 128 programs, so a full bank holds at least that many presets.
  EXPECT_GE(bank->presets().size(), 128u);
  EXPECT_FALSE(bank->instruments().empty());
  std::size_t regions = 0;
  for (const auto& instrument : bank->instruments())
    for (const auto& region : instrument.regions) {
      // These are the same limits that the malformed banks break, checked here on real data. The
      // count afterwards shows that the loops did visit regions and did not pass on empty lists.
      const auto p = region.sample_positions();
      EXPECT_LT(p.end, static_cast<std::int64_t>(bank->wave_data().size()));
      EXPECT_LT(p.start, p.end);
      ++regions;
    }
  EXPECT_GT(regions, 128u);
}

// A bank read from its file is the bank read from its bytes: the small bank, one whose sample data
// list also holds "sm24" (read whole), an odd sample data size, and the installed General MIDI bank.
TEST(SoundFont, ReadsABankFileAsItReadsItsBytes) {
  struct Case {
    const char* what;
    bb::Bytes bytes;
  };
  // The 73 bytes of "sm24" and the 293 of the odd "smpl" (146 points of two bytes, plus one) are
  // written without a pad byte, so the next chunk starts at an odd offset. Both ways of reading
  // must find it there.
  std::vector<Case> cases = {
      {"small bank", edited({})},
      {"with sm24", edited([](bb::Bank& b) { b.sdta.push_back({"sm24", std::vector<std::uint8_t>(73, 0)}); })},
      {"odd smpl", edited([](bb::Bank& b) { b.sdta[0].data.push_back(7); })},
  };
  if (auto bytes = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2"); !bytes.empty())
    cases.push_back({"TimGM6mb", std::move(bytes)});
  for (const auto& c : cases) {
    auto from_bytes = read(c.bytes);
    ASSERT_TRUE(from_bytes) << c.what << ": " << from_bytes.error().text();
    // Declared before the bank read from it, so the bank is destroyed first and the file is
    // removed after that.
    const TemporaryFile file(c.bytes);
    auto from_file = SoundFont::read_file(file.path);
    ASSERT_TRUE(from_file) << c.what << ": " << from_file.error();
    // The points are compared one by one; for presets, instruments, regions and sample headers
    // only the counts are.
    EXPECT_TRUE(std::ranges::equal(from_file->wave_data(), from_bytes->wave_data())) << c.what;
    EXPECT_EQ(from_file->info().bank_name, from_bytes->info().bank_name) << c.what;
    ASSERT_EQ(from_file->presets().size(), from_bytes->presets().size()) << c.what;
    ASSERT_EQ(from_file->instruments().size(), from_bytes->instruments().size()) << c.what;
    for (std::size_t i = 0; i < from_file->instruments().size(); ++i)
      EXPECT_EQ(from_file->instruments()[i].regions.size(), from_bytes->instruments()[i].regions.size()) << c.what;
    EXPECT_EQ(from_file->sample_headers().size(), from_bytes->sample_headers().size()) << c.what;
  }
  // A path that does not exist must come back as an error result, not as an exception or an empty
  // bank.
  EXPECT_FALSE(SoundFont::read_file(std::filesystem::temp_directory_path() / "keldra-no-such-bank.sf2"));
}
