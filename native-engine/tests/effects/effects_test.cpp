/*
 * Pins down the audio inserts from record to sound: how insert and band records are read or
 * refused, how parameters are clamped into catalog order, and what the effects do to known
 * signals. Most signal tests follow one path: a record is made, built into an insert, fed a stereo
 * buffer in place block by block, and the result compared with a closed formula. An insert keeps
 * its smoothers, delay lines and envelopes between runs, so repeated runs on one insert depend on
 * their order. Live changes pass a complete settings value, or one parameter by its slot.
 */
#include "effects/effects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "wire/project_records.hpp"
#include "support/alloc_guard.hpp"
#include "support/read_record.hpp"

namespace effects = native_engine::effects;
namespace wire = native_engine::wire;

using test_support::read_ok;

namespace {

}  // namespace

// A record may be an object with named fields or an array in field order. Names are matched by
// case and those that match no field are ignored, so "Enabled": 5 does no harm, while a repeated
// known field is refused. The array needs its first three entries and takes at most seven.
TEST(InsertSpec, ReadsOrRefusesInsertAndBandRecords) {
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"({"id": "a", "type": "gain", "enabled": true})", "ok"},
      {R"({})", "missing field `id`"},
      {R"({"enabled": true, "id": "a"})", "missing field `type`"},
      {R"({"id": "a", "type": "gain"})", "missing field `enabled`"},
      {R"({"id": "a", "type": "gain", "enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id": "a", "type": "gain", "enabled": true, "params": null})",
       "data did not match any variant of untagged enum MapOrList"},
      {R"({"id": "a", "type": "gain", "enabled": true, "params": [0.5, 1]})", "ok"},
      {R"({"id": "a", "type": "gain", "enabled": true, "params": {"gain": "x"}})",
       "data did not match any variant of untagged enum MapOrList"},
      {R"({"id": "a", "type": "gain", "enabled": true, "pluginId": null, "pluginState": null})", "ok"},
      {R"({"id": "a", "type": "native", "enabled": true, "pluginId": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"id": "a", "type": "gain", "enabled": true, "Enabled": 5, "ID": []})", "ok"},
      {R"({"id": "a", "type": "gain", "enabled": true, "type": "gain"})", "duplicate field `type`"},
      {R"({"id": "a", "type": "eq", "enabled": true, "eqBands": {}})", "invalid type: map, expected a sequence"},
      {R"({"id": "a", "type": "eq", "enabled": true,
           "eqBands": [{"type": "peaking", "frequency": 1000, "gain": 3, "enabled": true}]})",
       "missing field `q`"},
      {R"({"id": "a", "type": "eq", "enabled": true,
           "eqBands": [{"type": "peaking", "frequency": "1k", "gain": 3, "q": 1, "enabled": true}]})",
       "invalid type: string \"1k\", expected f32"},
      {R"(["a", "gain", true])", "ok"},
      {R"(["a", "gain"])", "invalid length 2, expected struct InsertSpec with 7 elements"},
      {R"(["a", "native", true, {}, [], "clap:x", "AA==", 8])", "invalid length 8, expected 7 elements in sequence"},
      {R"(["a", "eq", true, {}, [["notch", 50, 0, 4, true]]])", "ok"},
      {R"(["a", "eq", true, {}, [["notch", 50, 0, 4]]])",
       "invalid length 4, expected struct EqBandSpec with 5 elements"},
      {R"(["a", "eq", true, {}, [["notch", 50, 0, 4, true, 1]]])", "invalid length 6, expected 5 elements in sequence"},
      {R"("gain")", "invalid type: string \"gain\", expected struct InsertSpec"},
      {R"(["a", "eq", true, {}, [7]])", "invalid type: integer `7`, expected struct EqBandSpec"},
  };
  // The message is compared in full, so rewording an error or changing which one is found first
  // breaks this table.
  for (const auto& c : cases) EXPECT_EQ(test_support::read_outcome<effects::InsertSpec>(c.json), c.outcome) << c.json;

  // Optional fields left out read as empty containers or no value, not as errors.
  const auto minimal = read_ok<effects::InsertSpec>(R"({"id": "a", "type": "gain", "enabled": true})");
  EXPECT_TRUE(minimal.params.empty());
  EXPECT_TRUE(minimal.eq_bands.empty());
  EXPECT_FALSE(minimal.plugin_id);
  EXPECT_FALSE(minimal.plugin_state);
  // Array order is id, type, enabled, params, bands, plugin id, plugin state. The parameter can be
  // compared exactly because a float holds 0.5 without rounding.
  const auto full = read_ok<effects::InsertSpec>(R"(["n", "native", false, {"p1": 0.5}, [], "vst3:x", "AA=="])");
  EXPECT_EQ(full.plugin_id, "vst3:x");
  EXPECT_EQ(full.plugin_state, "AA==");
  EXPECT_EQ(full.params.at("p1"), 0.5f);
}

TEST(InsertSpec, EqualityIgnoresParamOrderAndNeverMatchesNaN) {
  const auto a = read_ok<effects::InsertSpec>(R"({"id": "a", "type": "comp", "enabled": true, "params": {"x": 1, "y": 2}})");
  const auto b = read_ok<effects::InsertSpec>(R"({"params": {"y": 2, "x": 1}, "enabled": true, "type": "comp", "id": "a"})");
  EXPECT_EQ(a, b);
  auto other = b;
  // An empty state string and no state at all count as different records, though loading a native
  // insert treats both alike.
  other.plugin_state = "";
  EXPECT_NE(a, other);
  auto not_a_number = a;
  not_a_number.params["x"] = std::nanf("");
  // NaN is unequal to itself, so one NaN parameter makes a record differ even from itself; code
  // that skips work for equal records would see such a record as changed.
  EXPECT_NE(not_a_number, not_a_number);
}

namespace dsp = native_engine::dsp;
using effects::Insert;
using effects::InsertSpec;

namespace {

// sine computes its phase at this rate, whatever rate the insert under test was built for.
constexpr unsigned rate = 48000;
constexpr double pi = std::numbers::pi;

// No bands and no plugin fields are set; tests that need them add them to the returned record
// before building.
InsertSpec given(std::string type, native_engine::wire::NumberMap params = {}, bool enabled = true) {
  InsertSpec record;
  record.id = "fx";
  record.type = std::move(type);
  record.enabled = enabled;
  record.params = std::move(params);
  return record;
}

// Builds enabled inserts; a disabled one has to go through given with its third argument.
Insert build(std::string type, native_engine::wire::NumberMap params = {}, unsigned sample_rate = rate) {
  return Insert::build(given(std::move(type), std::move(params)), sample_rate);
}

// Both channels start with the same length, which run relies on when it cuts the two by the left
// one's size.
struct Stereo {
  std::vector<float> left, right;
  explicit Stereo(std::size_t n, float l = 0.0f, float r = 0.0f) : left(n, l), right(n, r) {}
};

// Processes in blocks of at most 128 frames, as the player does.
void run(Insert& insert, Stereo& audio) {
  // The last block is cut to what remains: 1000 frames make seven blocks of 128 and one of 104.
  // State must carry over the block edges for the results to match the formulas.
  for (std::size_t first = 0; first < audio.left.size(); first += 128) {
    const std::size_t n = std::min<std::size_t>(128, audio.left.size() - first);
    insert.process(std::span(audio.left).subspan(first, n), std::span(audio.right).subspan(first, n));
  }
}

// Phase starts at zero on each call, so two tones played one after the other need not join
// smoothly, one more reason to measure levels away from the start.
Stereo sine(std::size_t n, double frequency, float amplitude = 0.5f) {
  Stereo s(n);
  for (std::size_t i = 0; i < n; ++i) s.left[i] = s.right[i] = amplitude * static_cast<float>(std::sin(2 * pi * frequency * i / rate));
  return s;
}

// Scanning from a later sample leaves out the start, where filters and smoothers are still
// settling.
float peak(const std::vector<float>& v, std::size_t from) {
  float p = 0;
  for (std::size_t i = from; i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
  return p;
}

// Decibels to an amplitude factor: db(-6) is about 0.501 and db(6) about 1.995.
float db(float decibels) { return std::pow(10.0f, decibels / 20.0f); }

// Rebuilds the insert's present settings so that a test can change one field and pass the whole to
// set without disturbing the others. The band count has to go along with the copied bands.
effects::InsertSettings settings_of(const Insert& insert) {
  effects::InsertSettings s;
  s.params = insert.params();
  for (std::size_t i = 0; i < insert.bands().size(); ++i) s.bands[i] = insert.bands()[i];
  s.band_count = static_cast<std::uint8_t>(insert.bands().size());
  s.enabled = insert.enabled();
  return s;
}

// The order matters: the allocation test picks the equaliser and the compressor out of its chain
// by positions 1 and 2. The catalog test also sums over this list.
const char* const built_in_kinds[] = {"gain",    "eq",     "compressor", "limiter",    "gate",
                                      "reverb",  "delay",  "chorus",     "flanger",    "phaser",
                                      "tremolo", "saturation", "stereoWidth"};

}  // namespace

TEST(Catalog, ListsEveryParameterWithItsRangeAndDefault) {
  // index is the slot in the normalised array, so a row fixes a parameter's position as well as
  // its name and range.
  struct Row {
    const char* type;
    std::size_t index;
    const char* name;
    float min, max, default_value;
  };
  const Row rows[] = {
      {"gain", 0, "gainDb", -36, 24, 0},
      {"compressor", 0, "thresholdDb", -60, 0, -18}, {"compressor", 1, "ratio", 1, 20, 3},
      {"compressor", 2, "attackMs", 0.1f, 500, 10},  {"compressor", 3, "releaseMs", 5, 2000, 120},
      {"compressor", 4, "kneeDb", 0, 40, 6},         {"compressor", 5, "makeupDb", 0, 24, 0},
      {"limiter", 0, "ceilingDb", -24, 0, -1},       {"limiter", 1, "releaseMs", 5, 1000, 60},
      {"gate", 0, "thresholdDb", -90, 0, -45},       {"gate", 1, "attackMs", 0.1f, 200, 5},
      {"gate", 2, "releaseMs", 5, 2000, 150},        {"gate", 3, "ratio", 1, 20, 6},
      {"reverb", 0, "decaySeconds", 0.1f, 12, 2},    {"reverb", 1, "preDelayMs", 0, 200, 10},
      {"reverb", 2, "damping", 0, 1, 0.4f},          {"reverb", 3, "mix", 0, 1, 0.3f},
      {"delay", 0, "timeMs", 1, 2000, 350},          {"delay", 1, "feedback", 0, 0.95f, 0.35f},
      {"delay", 2, "mix", 0, 1, 0.3f},
      {"chorus", 0, "rateHz", 0.05f, 10, 0.8f},      {"chorus", 1, "depthMs", 0.1f, 20, 3},
      {"chorus", 2, "delayMs", 1, 50, 20},           {"chorus", 3, "mix", 0, 1, 0.5f},
      {"flanger", 0, "rateHz", 0.05f, 10, 0.3f},     {"flanger", 1, "depthMs", 0.1f, 10, 2},
      {"flanger", 2, "delayMs", 0.1f, 20, 1},        {"flanger", 3, "feedback", -0.95f, 0.95f, 0.5f},
      {"flanger", 4, "mix", 0, 1, 0.5f},
      {"phaser", 0, "rateHz", 0.05f, 10, 0.5f},      {"phaser", 1, "depth", 0, 1, 0.7f},
      {"phaser", 2, "stages", 2, 12, 4},             {"phaser", 3, "feedback", 0, 0.95f, 0.3f},
      {"phaser", 4, "baseFrequencyHz", 50, 4000, 400}, {"phaser", 5, "mix", 0, 1, 0.5f},
      {"tremolo", 0, "rateHz", 0.1f, 20, 5},         {"tremolo", 1, "depth", 0, 1, 0.5f},
      {"saturation", 0, "driveDb", 0, 36, 12},       {"saturation", 1, "mix", 0, 1, 1},
      {"stereoWidth", 0, "width", 0, 2, 1.3f},
  };
  // Summing the catalog sizes catches a parameter added without a row here; the equaliser adds
  // nothing, as its catalog is empty.
  std::size_t total = 0;
  for (const char* type : built_in_kinds) total += effects::catalog(type).size();
  EXPECT_EQ(total, std::size(rows));

  for (const Row& row : rows) {
    const auto entries = effects::catalog(row.type);
    // A fatal check, because the next line indexes with this value.
    ASSERT_LT(row.index, entries.size()) << row.type;
    const auto& entry = entries[row.index];
    EXPECT_EQ(entry.name, row.name) << row.type;
    EXPECT_EQ(entry.min, row.min) << row.name;
    EXPECT_EQ(entry.max, row.max) << row.name;
    EXPECT_EQ(entry.default_value, row.default_value) << row.name;
    EXPECT_EQ(effects::param_index(row.type, row.name), row.index);

    // Normalising: the default when missing, the range's ends beyond it.
    EXPECT_EQ(effects::normalise(row.type, {})[row.index], row.default_value) << row.name;
    // For gainDb, 1024 comes back as 24, and below, -1036 comes back as -36.
    EXPECT_EQ(effects::normalise(row.type, {{row.name, row.max + 1000}})[row.index], row.max) << row.name;
    EXPECT_EQ(effects::normalise(row.type, {{row.name, row.min - 1000}})[row.index], row.min) << row.name;
    // The midpoint must pass unchanged: 7 for the phaser's stages stays 7 here, since the even
    // number of sections is settled later, in the insert.
    const float inside = (row.min + row.max) / 2;
    EXPECT_EQ(effects::normalise(row.type, {{row.name, inside}})[row.index], inside) << row.name;
  }
  for (const char* type : {"eq", "native", "fadeIn", "gainDip", "Gain", "chorus2", ""})
    EXPECT_TRUE(effects::catalog(type).empty()) << type;
}

TEST(Catalog, NormalisesInCatalogOrder) {
  // The missing parameters take their defaults, 50 is cut to the ratio's upper end of 20, and
  // "volume" and "Ratio" match no catalog name and are dropped.
  const auto compressor = effects::normalise("compressor", {{"ratio", 50}, {"volume", 3}, {"Ratio", 2}});
  EXPECT_EQ(compressor, (std::array<float, 6>{-18, 20, 10, 120, 6, 0}));
  const auto limiter = effects::normalise("limiter", {{"ceilingDb", -3}});
  EXPECT_EQ(limiter, (std::array<float, 6>{-3, 60, 0, 0, 0, 0})) << "unused slots are 0";
  EXPECT_EQ(effects::normalise("eq", {{"gainDb", 4}}), (std::array<float, 6>{}));
  // NaN ends up at the lower end of the range, not at the default of 0, so the slot still holds a
  // finite number.
  EXPECT_EQ(effects::normalise("gain", {{"gainDb", std::nanf("")}})[0], -36.0f);

  EXPECT_EQ(effects::param_index("limiter", "ratio"), std::nullopt);
  // No index exists for a name in the wrong case, nor for a kind without a catalog.
  EXPECT_EQ(effects::param_index("compressor", "Ratio"), std::nullopt);
  EXPECT_EQ(effects::param_index("native", "gainDb"), std::nullopt);
}

TEST(EqBands, TakesTheFirstEightRecords) {
  std::vector<effects::EqBandSpec> records;
  // Nine records at 100 to 900 Hz with gains 0 to 8; the even indexes are enabled. The table holds
  // eight, so the record at 900 Hz is dropped.
  for (int i = 0; i < 9; ++i) records.push_back({"peaking", 100.0f * (i + 1), 1.0f * i, 0.7f, i % 2 == 0});
  records[3].type = "Peaking";
  records[4].type = "lowshelf";
  const auto table = effects::eq_bands(records);
  EXPECT_EQ(table.count, 8);
  EXPECT_EQ(table.bands[0].filter, dsp::FilterKind::peaking);
  EXPECT_EQ(table.bands[0].frequency, 100.0f);
  EXPECT_EQ(table.bands[2].gain, 2.0f);
  EXPECT_EQ(table.bands[2].q, 0.7f);
  EXPECT_TRUE(table.bands[2].enabled);
  EXPECT_FALSE(table.bands[1].enabled);
  // The unknown name keeps its place as an unused band, so the later bands stay at the same index
  // as their records.
  EXPECT_EQ(table.bands[3].filter, dsp::FilterKind::none) << "filter names are case-sensitive";
  EXPECT_EQ(table.bands[4].filter, dsp::FilterKind::lowshelf);
  EXPECT_EQ(table.bands[7].frequency, 800.0f);

  // Slots past the count must read as zeroed, disabled bands rather than hold leftovers.
  const auto short_table = effects::eq_bands(std::span(records).first(2));
  EXPECT_EQ(short_table.count, 2);
  EXPECT_EQ(short_table.bands[5].filter, dsp::FilterKind::none);
  EXPECT_EQ(short_table.bands[5].frequency, 0.0f);
  EXPECT_FALSE(short_table.bands[5].enabled);
}

TEST(Insert, BuildCopiesTheRecord) {
  // 5000 ms lies past the catalog's 2000 and is clamped on building, while the id and type name
  // are kept as written.
  InsertSpec record = given("delay", {{"timeMs", 5000}, {"mix", 0.5f}}, false);
  record.id = "echo-1";
  record.eq_bands = {{"notch", 50, 0, 4, true}};
  const Insert insert = Insert::build(record, 44100);
  EXPECT_EQ(insert.id(), "echo-1");
  EXPECT_EQ(insert.type_name(), "delay");
  EXPECT_EQ(insert.type(), Insert::Type::delay);
  EXPECT_FALSE(insert.enabled());
  EXPECT_EQ(insert.sample_rate(), 44100.0f);
  EXPECT_EQ(insert.lfo_phase(), 0.0f);
  EXPECT_EQ(insert.params()[0], 2000.0f);
  EXPECT_EQ(insert.params()[2], 0.5f);
  ASSERT_EQ(insert.bands().size(), 1u);
  EXPECT_EQ(insert.bands()[0].filter, dsp::FilterKind::notch);
  // All six slots start with value and target equal, even unused ones, so a fresh insert begins at
  // its settings without a glide. At 44100 Hz the 20 ms time constant spans 882 samples, a
  // coefficient of about 0.99887.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(insert.smoothers()[i].current, insert.params()[i]);
    EXPECT_EQ(insert.smoothers()[i].target, insert.params()[i]);
    EXPECT_FLOAT_EQ(insert.smoothers()[i].coefficient, std::exp(-1.0f / (0.02f * 44100)));
  }
  EXPECT_EQ(build("Gain").type(), Insert::Type::pass_through);
  EXPECT_EQ(build("fadeIn").type(), Insert::Type::pass_through);
}

TEST(Insert, ParametersGlideWithA20msTimeConstant) {
  Insert gain = build("gain");
  auto settings = settings_of(gain);
  settings.params[0] = -20.0f;
  gain.set(settings);
  EXPECT_EQ(gain.params()[0], -20.0f);
  EXPECT_EQ(gain.smoothers()[0].current, 0.0f) << "set moves the target, not the value";
  EXPECT_EQ(gain.smoothers()[0].target, -20.0f);

  Stereo ones(2000, 1.0f, 1.0f);
  run(gain, ones);
  // 20 ms at 48000 Hz is 960 samples, so each step keeps e^(-1/960) of the remaining distance.
  const double k = std::exp(-1.0 / (0.02 * rate));
  for (std::size_t n : {0u, 100u, 959u, 1999u}) {
    // The exponent is n + 1 because the smoother moves before the sample is scaled: the first
    // sample already has one step behind it. The glide runs in decibels; at n = 959 it stands at
    // -20 + 20/e, about -12.64 dB.
    const double expected_db = -20.0 + 20.0 * std::pow(k, n + 1);
    EXPECT_NEAR(ones.left[n], std::pow(10.0, expected_db / 20.0), 1e-4) << n;
    EXPECT_EQ(ones.right[n], ones.left[n]);
  }
  // One time constant in: 63 % of the way.
  EXPECT_NEAR(20 * std::log10(ones.left[959]), -20.0 * (1 - std::exp(-1.0)), 0.01);

  // set_param clamps, sets the target and ignores indexes past the catalog.
  gain.set_param(0, 100.0f);
  EXPECT_EQ(gain.params()[0], 24.0f);
  EXPECT_EQ(gain.smoothers()[0].target, 24.0f);
  // Slot 1 exists in the array but gain has one catalog entry, and slot 6 lies past the array;
  // both calls must change nothing.
  gain.set_param(1, 3.0f);
  gain.set_param(6, 3.0f);
  EXPECT_EQ(gain.params()[1], 0.0f);
  Insert limiter = build("limiter");
  // The limiter has two parameters, so slot 4 stays 0.
  limiter.set_param(4, -5.0f);
  EXPECT_EQ(limiter.params(), (std::array<float, 6>{-1, 60, 0, 0, 0, 0}));
}

// Disabling skips processing rather than running it with neutral values: the samples come out bit
// for bit, and neither the oscillator phase nor the smoothers move.
TEST(Insert, DisabledInsertsLeaveAudioAndSmoothersAlone) {
  for (const char* type : built_in_kinds) {
    Insert insert = Insert::build(given(type, {}, false), rate);
    Stereo audio = sine(1000, 440);
    const Stereo before = audio;
    run(insert, audio);
    EXPECT_EQ(audio.left, before.left) << type;
    EXPECT_EQ(audio.right, before.right) << type;
    EXPECT_EQ(insert.lfo_phase(), 0.0f) << type;
  }
  Insert gain = build("gain");
  auto settings = settings_of(gain);
  settings.params[0] = -12.0f;
  gain.set(settings);
  Stereo some(100, 1.0f, 1.0f);
  run(gain, some);
  // The glide towards -12 dB is stopped after 100 samples, far from done with a time constant of
  // 960.
  const float reached = gain.smoothers()[0].current;
  settings.enabled = false;
  gain.set(settings);
  run(gain, some);
  EXPECT_EQ(gain.smoothers()[0].current, reached);
  settings.enabled = true;
  gain.set(settings);
  Stereo one(1, 1.0f, 1.0f);
  run(gain, one);
  // One step from the stored value: the distance to the target of -12 is reached + 12, which
  // shrinks by the coefficient. Had the glide gone on while disabled, or restarted at the target,
  // the value would differ.
  EXPECT_NEAR(gain.smoothers()[0].current, (reached + 12.0f) * gain.smoothers()[0].coefficient - 12.0f, 1e-5) << "continues from where it stopped";
}

TEST(Insert, LiveSettingsKeepTheRunningState) {
  // A delay changed live keeps the echo already in its line.
  Insert delay = build("delay", {{"timeMs", 10}, {"feedback", 0}, {"mix", 1}});
  Stereo first(400);
  first.left[0] = first.right[0] = 1.0f;
  run(delay, first);  // the echo, due at sample 480, is still in the line
  auto settings = settings_of(delay);
  settings.params[1] = 0.9f;
  delay.set(settings);
  EXPECT_EQ(delay.smoothers()[1].target, 0.9f);
  Stereo rest(200);
  run(delay, rest);
  // Sample 80 of the second run is 400 + 80 = 480 after the click. Building a new insert in place
  // of calling set would empty the line and leave silence here.
  EXPECT_NEAR(rest.left[80], 1.0f, 1e-6);
  EXPECT_NEAR(rest.right[80], 1.0f, 1e-6);

  // An equaliser takes a new band table live and recomputes its sections.
  InsertSpec record = given("eq");
  record.eq_bands = {{"peaking", 1000, 12, 1, true}};
  Insert eq = Insert::build(record, rate);
  Stereo tone = sine(9600, 1000, 0.25f);
  run(eq, tone);
  // 12 dB is a factor of about 3.98, so the tone of 0.25 rises to nearly 1. The first 4800
  // samples, 100 ms, are left to the filter's settling.
  EXPECT_NEAR(peak(tone.left, 4800), 0.25f * db(12), 0.01f);
  auto eq_settings = settings_of(eq);
  eq_settings.bands[0].gain = -6.0f;
  eq.set(eq_settings);
  Stereo cut = sine(9600, 1000, 0.25f);
  run(eq, cut);
  EXPECT_NEAR(peak(cut.left, 4800), 0.25f * db(-6), 0.01f);
  eq_settings.bands[0].enabled = false;
  eq.set(eq_settings);
  Stereo plain = sine(2000, 1000, 0.25f);
  const Stereo expected = plain;
  run(eq, plain);
  // With its single band off the equaliser must return the input exactly, not the output of a flat
  // filter.
  EXPECT_EQ(plain.left, expected.left);
}

TEST(Insert, EqualiserRunsEachEnabledKnownBand) {
  InsertSpec record = given("eq");
  record.eq_bands = {
      {"lowpass", 2000, 0, 0, true},   // the response checked below
      {"notch", 5000, 0, 2, false},    // disabled: skipped
      {"Peaking", 5000, 12, 1, true},  // unknown name: unused
  };
  for (int i = 0; i < 6; ++i) record.eq_bands.push_back({"peaking", 3000, 0, 1, true});  // flat
  // Were this band run, the tone at 5000 Hz below would come out some 30 dB lower than the lowpass
  // alone leaves it.
  record.eq_bands.push_back({"peaking", 5000, -30, 1, true});  // the ninth band: ignored
  Insert eq = Insert::build(record, rate);
  const auto lowpass = dsp::biquad_coefficients(dsp::FilterKind::lowpass, 2000, 0, 0, rate);
  for (double f : {500.0, 2000.0, 5000.0}) {
    Stereo tone = sine(9600, f, 0.5f);
    run(eq, tone);
    // z here stands for e^(-jw), the delay of one sample, so the fraction below is the filter's
    // transfer function at f and its magnitude is the gain of a steady tone.
    const std::complex<double> z = std::polar(1.0, -2 * pi * f / rate);
    const double b0 = lowpass.b0, b1 = lowpass.b1, b2 = lowpass.b2, a1 = lowpass.a1, a2 = lowpass.a2;
    const double expected = std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
    // The flat, disabled and unknown bands must leave no trace: the whole chain measures like the
    // lowpass alone, after 4800 samples of settling.
    EXPECT_NEAR(peak(tone.left, 4800) / 0.5, expected, 0.01) << f;
    EXPECT_NEAR(peak(tone.right, 4800) / 0.5, expected, 0.01) << f;
  }
}

TEST(Insert, CompressorFollowsItsStaticCurveWithAutomaticMakeup) {
  struct Case {
    const char* what;
    native_engine::wire::NumberMap params;
    float input;           // steady level
    float change_db;       // the static curve's gain change there
    float makeup_db;       // 60 % of the change at full scale, plus makeupDb
  };
  // In the first row full scale sits on the threshold, in the middle of a 6 dB knee, so the change
  // is (1/3 - 1) × 3² / (2 × 6) = -0.5 dB and the makeup is 60 % of that, 0.3 dB. In the last row
  // the input of -20 dB is on its threshold too: (1/2 - 1) × 5² / (2 × 10) = -0.625 dB.
  const Case cases[] = {
      {"soft knee at full scale", {{"thresholdDb", 0}, {"kneeDb", 6}, {"ratio", 3}}, 1.0f, -0.5f, 0.3f},
      {"hard knee above the threshold",
       {{"thresholdDb", -20}, {"kneeDb", 0}, {"ratio", 4}}, 0.5f, (-20.0f + 13.9794f / 4) - -6.0206f, 0.6f * 15.0f},
      {"below the knee", {{"thresholdDb", -20}, {"kneeDb", 6}, {"ratio", 4}}, 0.01f, 0.0f, 0.6f * 15.0f},
      {"inside the knee",
       {{"thresholdDb", -20}, {"kneeDb", 10}, {"ratio", 2}, {"makeupDb", 3}}, 0.1f, -0.625f, 3.0f + 0.6f * 10.0f},
  };
  for (const Case& c : cases) {
    Insert compressor = build("compressor", c.params);
    // Opposite channels would cancel in a mono sum, so reaching the expected change shows that the
    // level is measured without such cancelling. One second is long enough for the default attack
    // and release to settle.
    Stereo steady(48000, c.input, -c.input);
    run(compressor, steady);
    EXPECT_NEAR(compressor.gain_envelope_db(), c.change_db, 0.01) << c.what;
    // Output over input in decibels holds both the envelope and the makeup; with the envelope
    // checked alone above, a failure tells which of the two is off.
    EXPECT_NEAR(20 * std::log10(std::fabs(steady.left.back()) / c.input), c.change_db + c.makeup_db, 0.01) << c.what;
    EXPECT_EQ(steady.right.back(), -steady.left.back()) << c.what;
  }
}

TEST(Insert, CompressorAndLimiterDelayTheAudioBy6ms) {
  // 6 ms is 288 samples at 48000 Hz; at 44100 Hz it is 264.6, rounded to 265.
  const std::pair<unsigned, std::size_t> rates[] = {{48000, 288}, {44100, 265}, {96000, 576}};
  for (const auto& [sample_rate, look_ahead] : rates) {
    for (const char* type : {"compressor", "limiter"}) {
      Insert insert = build(type, {}, sample_rate);
      Stereo click(1000);
      click.left[0] = 0.001f;  // far below any threshold
      click.right[0] = -0.001f;
      run(insert, click);
      // The other samples must be exactly zero: nothing leaks out ahead of the delayed click, and
      // nothing follows it.
      for (std::size_t i = 0; i < click.left.size(); ++i)
        if (i != look_ahead) {
          ASSERT_EQ(click.left[i], 0.0f) << type << " " << sample_rate << " " << i;
        }
      // With default settings the compressor's curve takes 12 dB off full scale, so its makeup is
      // 60 % of that, 7.2 dB; the limiter's is 0.57 dB.
      EXPECT_GT(click.left[look_ahead], 0.001f) << "the makeup lifts the quiet click";
      EXPECT_EQ(click.right[look_ahead], -click.left[look_ahead]);
    }
  }
}

TEST(Insert, LimiterSettlesBelowItsCeilingByRatio20) {
  Insert limiter = build("limiter", {{"ceilingDb", -1}});
  Stereo steady(24000, 1.0f, 1.0f);
  run(limiter, steady);
  // Ratio 20 leaves a twentieth of the 1 dB above the ceiling, so the change is -0.95 dB. The
  // automatic makeup adds 0.6 × 0.95 = 0.57 dB.
  EXPECT_NEAR(limiter.gain_envelope_db(), -0.95f, 1e-3);
  EXPECT_NEAR(20 * std::log10(steady.left.back()), -0.95 + 0.57, 1e-3);

  Insert at_zero = build("limiter", {{"ceilingDb", 0}});
  Stereo loud(24000, 1.0f, 1.0f);
  run(at_zero, loud);
  EXPECT_NEAR(at_zero.gain_envelope_db(), 0.0f, 1e-6) << "full scale is at a 0 dB ceiling";
  EXPECT_NEAR(loud.left.back(), 1.0f, 1e-6) << "no makeup at a 0 dB ceiling";

  // A 1 ms attack: a jump to full scale is mostly caught within a few milliseconds.
  Insert fast = build("limiter", {{"ceilingDb", -12}});
  Stereo jump(48000);
  for (std::size_t i = 1000; i < jump.left.size(); ++i) jump.left[i] = jump.right[i] = 1.0f;
  run(fast, jump);
  const float settled = 20 * std::log10(jump.left.back());
  // The jump enters at 1000, leaves after the look-ahead of 288, and has 240 more samples, 5 ms,
  // for the gain to come within 0.1 dB of its final value.
  EXPECT_NEAR(20 * std::log10(jump.left[1000 + 288 + 240]), settled, 0.1f);
}

TEST(Insert, GateOpensAboveItsThresholdWithHysteresis) {
  // The level the gate measures for a steady mono level a over its 256-sample window.
  auto measured = [](float a) {
    // The sum stays in float because its rounding decides whether a level counts as equal to the
    // threshold further down. Adding 1e-9 keeps the logarithm finite for silence.
    float sum = 0;
    for (int i = 0; i < 256; ++i) sum += a * a;
    return 20.0f * std::log10(std::sqrt(sum / 256.0f) + 1e-9f);
  };
  const float a = 0.1f;
  const float level = measured(a);
  Insert gate = build("gate", {{"thresholdDb", level}, {"attackMs", 1}, {"releaseMs", 5}, {"ratio", 6}});
  // Returns the gain reached at the end of a steady level, 100 ms long by default. The calls share
  // one gate, so each starts from the open or closed state and the gain that the one before left
  // behind.
  auto hold = [&](float amplitude, std::size_t n = 4800) {
    Stereo s(n, amplitude, amplitude);
    run(gate, s);
    return s.left.back() / amplitude;
  };
  EXPECT_TRUE(gate.gate_open());
  // Ratio 6 makes the closed gain -36 dB, a factor of about 0.0158. The gate starts open, so this
  // also checks that it closes.
  EXPECT_NEAR(hold(0.0001f), db(-36), 1e-4) << "quiet input closes it down to 6 × -6 dB";
  EXPECT_FALSE(gate.gate_open());
  hold(a);
  EXPECT_FALSE(gate.gate_open()) << "a level exactly at the threshold does not open it";
  gate.set_param(0, level - 0.01f);
  EXPECT_NEAR(hold(a), 1.0f, 1e-4);
  EXPECT_TRUE(gate.gate_open());
  // The threshold now lies 0.01 dB under the level, so the closing point is 3.01 dB under it: 2.9
  // dB down stays open, 3.2 dB down closes.
  hold(a * db(-2.9f));
  EXPECT_TRUE(gate.gate_open()) << "open, it closes only below threshold - 3 dB";
  hold(a * db(-3.2f));
  EXPECT_FALSE(gate.gate_open());

  // The closed gain follows "ratio"; the release glides with a third of its time.
  Insert deep = build("gate", {{"thresholdDb", -20}, {"releaseMs", 30}, {"ratio", 2}});
  Stereo quiet(9600, 0.001f, 0.001f);
  run(deep, quiet);
  // Ratio 2 closes to 2 × -6 = -12 dB, a factor of about 0.251.
  EXPECT_NEAR(quiet.left.back() / 0.001f, db(-12), 1e-4);
  // The first check after 10 ms closes it: 10 ms later the gain has come down by 1 - e^-1.
  const float after = quiet.left[480 + 480] / 0.001f;
  // A release of 30 ms gives a time constant of 10 ms, 480 samples, so after that many the gain is
  // 0.251 + 0.749/e, about 0.527.
  const float expected = db(-12) + (1 - db(-12)) * std::exp(-480.0f / (0.01f * rate));
  EXPECT_NEAR(after, expected, 0.01f);
}

TEST(Insert, ReverbWetLagsOneConvolverBlock) {
  Insert reverb = build("reverb", {{"mix", 1}, {"preDelayMs", 0}, {"decaySeconds", 0.5f}});
  Stereo click(1024);
  click.left[0] = 1.0f;
  run(reverb, click);
  // At mix 1 the dry click is silent as well, so the first 256 samples hold nothing: the convolver
  // collects a whole block before its output appears.
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_LT(std::fabs(click.left[i]), 1e-6f) << i;
    ASSERT_LT(std::fabs(click.right[i]), 1e-6f) << i;
  }
  const auto impulse = dsp::reverb_impulse(0.5f, 0.0f, 0.4f, rate);
  // The reverb scales its impulse by this factor, so the expected samples need the same one.
  // Sample 300 of the output is sample 300 - 256 = 44 of the impulse.
  const float gain = dsp::convolver_normalisation(impulse, rate);
  EXPECT_NEAR(click.left[256], impulse.left[0] * gain, 1e-5);
  EXPECT_NEAR(click.left[300], impulse.left[44] * gain, 1e-5);
  EXPECT_NEAR(click.right[256], 0.0f, 1e-5) << "the right impulse hears only the right input";

  // The dry path follows the equal-power law right away.
  Insert half = build("reverb", {{"mix", 0.5f}});
  Stereo dry(10, 0.8f, -0.4f);
  run(half, dry);
  // cos(pi/4) is about 0.707, so 0.8 becomes 0.566. Ten samples end well before the first
  // convolver block, which leaves the dry part alone.
  EXPECT_NEAR(dry.left[0], 0.8f * std::cos(pi / 4), 1e-6);
  EXPECT_NEAR(dry.right[9], -0.4f * std::cos(pi / 4), 1e-6);
}

TEST(Insert, DelayEchoesTheMonoSumWithTheEqualPowerLaw) {
  for (float mix : {0.0f, 0.25f, 0.5f, 1.0f}) {
    Insert delay = build("delay", {{"timeMs", 10}, {"feedback", 0.5f}, {"mix", mix}});
    Stereo click(1500);
    click.left[0] = 1.0f;
    click.right[0] = 0.2f;
    run(delay, click);
    // Equal power: dry is scaled by the cosine and wet by the sine of mix × pi/2, so their squares
    // add up to 1 and mix 0.5 gives 0.707 for each.
    const double c = std::cos(mix * pi / 2), s = std::sin(mix * pi / 2);
    EXPECT_NEAR(click.left[0], 1.0 * c, 1e-6) << mix;
    EXPECT_NEAR(click.right[0], 0.2 * c, 1e-6) << mix;
    EXPECT_NEAR(click.left[480], 0.6 * s, 1e-6) << "the echo of (1 + 0.2) / 2 after 480 samples, mix " << mix;
    EXPECT_NEAR(click.right[480], 0.6 * s, 1e-6) << mix;
    EXPECT_NEAR(click.left[960], 0.3 * s, 1e-6) << "fed back once, mix " << mix;
    // A whole delay of 480 samples must not smear into the sample before it; a fractional read
    // would leave part of the echo there.
    EXPECT_NEAR(click.left[479], 0.0, 1e-7) << mix;
  }
}

TEST(Insert, ChorusAndFlangerSweepTheirDelayRanges) {
  struct Case {
    const char* type;
    native_engine::wire::NumberMap params;
    double lowest, highest;  // delay in samples over a cycle
  };
  // In samples at 48000 Hz, the first chorus swings 144 around 960, giving 816 to 1104. The second
  // swings 240 around 48 and is held at 1 from below, with 288 on top. The flanger reaches 48 + 96
  // = 144 and is held at 128 from below.
  const Case cases[] = {
      {"flanger", {{"delayMs", 1}, {"depthMs", 2}, {"rateHz", 10}, {"feedback", 0}, {"mix", 1}}, 128, 144},
      {"chorus", {{"delayMs", 20}, {"depthMs", 3}, {"rateHz", 10}, {"mix", 1}}, 816, 1104},
      {"chorus", {{"delayMs", 1}, {"depthMs", 5}, {"rateHz", 10}, {"mix", 1}}, 1, 288},
  };
  for (const Case& c : cases) {
    Insert insert = build(c.type, c.params);
    // A ramp comes back as itself shifted by the delay, so the delay can be read off.
    Stereo ramp(9600);
    // The slope is 1/1024 per sample, so a delay of D samples lowers the output by D/1024;
    // interpolating between neighbours is exact on a straight line.
    for (std::size_t i = 0; i < ramp.left.size(); ++i) ramp.left[i] = ramp.right[i] = static_cast<float>(i) / 1024.0f;
    const Stereo input = ramp;
    run(insert, ramp);
    double lowest = 1e9, highest = 0;
    // One cycle at 10 Hz is 4800 samples. The first cycle fills the delay line, the second visits
    // both ends of the sweep.
    for (std::size_t i = 4800; i < ramp.left.size(); ++i) {
      const double delay = (input.left[i] - ramp.left[i]) * 1024.0;
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
      ASSERT_EQ(ramp.left[i], ramp.right[i]);
    }
    EXPECT_NEAR(lowest, c.lowest, 0.05) << c.type;
    EXPECT_NEAR(highest, c.highest, 0.05) << c.type;
  }
}

TEST(Insert, FlangerFeedsBack) {
  // 1 to 1.1 ms would be 48 to 53 samples, so the delay rests on its floor of 128; the echo
  // returns there and, times the feedback of -0.5, again at 256.
  Insert flanger = build("flanger", {{"delayMs", 1}, {"depthMs", 0.1f}, {"rateHz", 0.05f}, {"feedback", -0.5f}, {"mix", 1}});
  Stereo click(400);
  click.left[0] = 1.0f;
  run(flanger, click);
  EXPECT_NEAR(click.left[128], 1.0f, 1e-3);
  EXPECT_NEAR(click.left[256], -0.5f, 1e-3);
}

TEST(Insert, PhaserRunsAnEvenNumberOfAllPassSections) {
  // The fraction is cut off and an odd count goes up to the next even one: 2.9 gives 2, 3 gives 4,
  // 11 gives 12.
  const std::pair<float, std::size_t> stages[] = {{5, 6}, {2.9f, 2}, {2, 2}, {3, 4}, {4, 4}, {11, 12}, {12, 12}};
  for (const auto& [value, sections] : stages) EXPECT_EQ(build("phaser", {{"stages", value}}).phaser_sections(), sections) << value;

  // Without depth, feedback or dry signal the phaser is just its chain at the base frequency.
  for (const auto& [value, sections] : stages) {
    Insert phaser = build("phaser", {{"stages", value}, {"depth", 0}, {"feedback", 0}, {"mix", 1}, {"baseFrequencyHz", 700}});
    Stereo noise(600);
    // The right channel is the negated left. The filters are linear, so its output must be the
    // negated left output, which would fail if the channels shared state.
    for (std::size_t i = 0; i < noise.left.size(); ++i) noise.left[i] = static_cast<float>(std::sin(i * 0.37) * 0.5), noise.right[i] = -noise.left[i];
    const Stereo input = noise;
    run(phaser, noise);
    const auto c = dsp::biquad_coefficients(dsp::FilterKind::allpass, 700, 0.5f, 0, rate);
    // One state per section with shared coefficients; each section's output feeds the next.
    std::vector<dsp::BiquadState> chain(sections);
    for (std::size_t i = 0; i < noise.left.size(); ++i) {
      float u = input.left[i];
      for (auto& section : chain) u = section.step_rt(c, u);
      ASSERT_NEAR(noise.left[i], u, 1e-5) << value << " sample " << i;
      ASSERT_NEAR(noise.right[i], -noise.left[i], 1e-5);
    }
  }
}

TEST(Insert, TremoloSwingsBetweenOneMinusDepthAndOne) {
  for (float depth : {0.0f, 0.3f, 1.0f}) {
    Insert tremolo = build("tremolo", {{"rateHz", 5}, {"depth", depth}});
    Stereo ones(48000, 1.0f, 1.0f);
    run(tremolo, ones);
    // The gain is 1 - depth/2 + depth/2 × sin, starting in mid swing. For depth 0.3 that is 0.85,
    // and one second holds five full cycles, so both extremes occur.
    EXPECT_NEAR(ones.left[0], 1.0f - depth / 2, 1e-6) << depth;
    EXPECT_NEAR(*std::min_element(ones.left.begin(), ones.left.end()), 1.0f - depth, 1e-4) << depth;
    EXPECT_NEAR(*std::max_element(ones.left.begin(), ones.left.end()), 1.0f, 1e-4) << depth;
    EXPECT_EQ(ones.left, ones.right);
    // A cycle lasts 9600 samples, so 2400 is the crest and 4800 the midpoint on the way down.
    EXPECT_NEAR(ones.left[2400], 1.0f, 1e-3) << "a quarter cycle of 5 Hz after the start";
    EXPECT_NEAR(ones.left[4800], 1.0f - depth / 2, 1e-3) << "half a cycle after the start";
  }
}

TEST(Insert, SaturationKeepsFullScaleAtFullScale) {
  for (float drive : {0.0f, 12.0f, 36.0f}) {
    Insert saturation = build("saturation", {{"driveDb", drive}, {"mix", 1}});
    Stereo audio(4);
    audio.left = {1.0f, -1.0f, 3.0f, 0.25f};
    audio.right = {-1.0f, 1.0f, -3.0f, -0.25f};
    run(saturation, audio);
    // The curve is tanh(c × x) / tanh(c), so full scale maps to itself at each drive. An input of
    // 0.25 comes out near 0.32 at 0 dB and near 0.76 at 12 dB, where c is about 3.98.
    const double c = std::pow(10.0, drive / 20.0);
    EXPECT_NEAR(audio.left[0], 1.0f, 1e-6) << drive;
    EXPECT_NEAR(audio.left[1], -1.0f, 1e-6) << drive;
    EXPECT_NEAR(audio.left[2], 1.0f, 1e-6) << "beyond full scale is clipped first, drive " << drive;
    EXPECT_NEAR(audio.left[3], std::tanh(0.25 * c) / std::tanh(c), 1e-6) << drive;
    EXPECT_NEAR(audio.right[3], -audio.left[3], 1e-6) << drive;
  }
  Insert half = build("saturation", {{"driveDb", 12}, {"mix", 0.5f}});
  Stereo audio(1, 0.25f, 0.25f);
  run(half, audio);
  const double c = std::pow(10.0, 12.0 / 20.0);
  // Dry and shaped signal mix by the equal-power law as well: 0.707 × (0.25 + 0.76), about 0.714.
  EXPECT_NEAR(audio.left[0], 0.25 * std::cos(pi / 4) + std::tanh(0.25 * c) / std::tanh(c) * std::sin(pi / 4), 1e-6);
}

TEST(Insert, StereoWidthOneIsTransparentAndZeroMono) {
  struct Case {
    float width;
    float left, right;  // for an input of (0.6, -0.2)
  };
  // For (0.6, -0.2) the middle is 0.2 and the side 0.4; the width scales the side. At 1.3 that
  // gives 0.2 + 0.52 = 0.72 and 0.2 - 0.52 = -0.32.
  const Case cases[] = {{1.0f, 0.6f, -0.2f}, {0.0f, 0.2f, 0.2f}, {2.0f, 1.0f, -0.6f}, {1.3f, 0.72f, -0.32f}};
  for (const Case& c : cases) {
    Insert width = build("stereoWidth", {{"width", c.width}});
    Stereo audio(8, 0.6f, -0.2f);
    run(width, audio);
    EXPECT_NEAR(audio.left[7], c.left, 1e-6) << c.width;
    EXPECT_NEAR(audio.right[7], c.right, 1e-6) << c.width;
  }
  Insert mono = build("stereoWidth", {{"width", 0}});
  Stereo noise = sine(100, 300);
  // Steps of 7 modulo 100 reach each index once, so the right channel is the left one shuffled:
  // the same values at different times.
  for (std::size_t i = 0; i < 100; ++i) noise.right[i] = noise.left[(i * 7) % 100];
  run(mono, noise);
  // Exact equality: at width 0 nothing of the side remains, not even a rounding difference.
  EXPECT_EQ(noise.left, noise.right);
}

TEST(Insert, GainAndPassThrough) {
  Insert gain = build("gain", {{"gainDb", 6}});
  Stereo audio(10, 0.5f, -0.25f);
  run(gain, audio);
  EXPECT_NEAR(audio.left[0], 0.5f * db(6), 1e-6);
  EXPECT_NEAR(audio.right[9], -0.25f * db(6), 1e-6);

  for (const char* type : {"Gain", "unknown", "", "gainDip"}) {
    // An unmatched type name leaves its parameters without effect; were "Gain" taken for gain, 6
    // dB would about double the tone.
    Insert pass = build(type, {{"gainDb", 6}});
    Stereo tone = sine(300, 440);
    const Stereo before = tone;
    run(pass, tone);
    EXPECT_EQ(tone.left, before.left) << type;
    EXPECT_EQ(pass.plugin_control(), nullptr);
  }
  // The shorter run decides how much is processed.
  Insert louder = build("gain", {{"gainDb", 20}});
  std::vector<float> left(4, 0.1f), right(2, 0.1f);
  louder.process(left, right);
  // 20 dB is a factor of 10. Two frames are common to both channels, so the left sample at index 2
  // keeps its 0.1.
  EXPECT_NEAR(left[1], 1.0f, 1e-6);
  EXPECT_EQ(left[2], 0.1f);
}

TEST(Insert, NativeInsertsThatCannotLoadPassAudioThrough) {
  struct Case {
    const char* what;
    std::optional<std::string> plugin_id, plugin_state;
    std::string error;
  };
  // The failures carry different texts for the user to act on. An empty state is not reported as
  // damaged: that case gets as far as the plugin lookup and fails there.
  const Case cases[] = {
      {"no plugin", std::nullopt, "AAAA", "A plugin insert names no plugin"},
      {"damaged state", "clap:org.example.echo", "not base64!",
       "The plugin's state is damaged: " + native_engine::base64::decode("not base64!").error()},
      {"no such plugin", "au:nothing", std::nullopt, "No plugin au:nothing on this computer"},
      {"an empty state is no state", "au:nothing", "", "No plugin au:nothing on this computer"},
  };
  for (const Case& c : cases) {
    InsertSpec record = given("native");
    record.plugin_id = c.plugin_id;
    record.plugin_state = c.plugin_state;
    const auto loaded = effects::load_native(record, rate);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error(), c.error) << c.what;

    testing::internal::CaptureStderr();
    // build writes the error that load_native returned to stderr, with a prefix and a line end,
    // and still yields an insert that can be processed.
    Insert insert = Insert::build(record, rate);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[plugins] " + c.error + "\n") << c.what;
    EXPECT_EQ(insert.type(), Insert::Type::pass_through) << c.what;
    EXPECT_EQ(insert.plugin_control(), nullptr) << c.what;
    // With no plugin behind the insert, this call has to do nothing rather than follow a null
    // control.
    insert.set_plugin_param(3, 0.5f);
    Stereo tone = sine(200, 440);
    const Stereo before = tone;
    run(insert, tone);
    EXPECT_EQ(tone.left, before.left) << c.what;
  }
}

TEST(GainRange, ReadsRangeRecords) {
  struct Case {
    const char* what;
    InsertSpec record;
    std::optional<effects::GainRange> expected;
  };
  using effects::GainRange;
  using effects::RangeKind;
  // Fields are kind, gain, start and end. The default end depends on the kind: 3 seconds for a
  // fade in, 2 for silence, 4 for a dip. A range needs its end after its start, so a start of 5
  // with the default end of 3 yields none. A dip's gain is held between -24 and 0 dB.
  const Case cases[] = {
      {"fade in with defaults", given("fadeIn"), GainRange{RangeKind::fade_in, 1, 0, 3}},
      {"fade out", given("fadeOut", {{"startSeconds", 1}, {"endSeconds", 2.5f}}), GainRange{RangeKind::fade_out, 1, 1, 2.5}},
      {"silence", given("silence"), GainRange{RangeKind::silence, 1, 0, 2}},
      {"gain dip defaults to -6 dB", given("gainDip"), GainRange{RangeKind::gain_dip, db(-6), 0, 4}},
      {"gain dip above 0 dB", given("gainDip", {{"gainDb", 6}}), GainRange{RangeKind::gain_dip, 1, 0, 4}},
      {"gain dip below -24 dB", given("gainDip", {{"gainDb", -40}}), GainRange{RangeKind::gain_dip, db(-24), 0, 4}},
      {"start after the default end", given("fadeIn", {{"startSeconds", 5}}), std::nullopt},
      {"end equal to start", given("silence", {{"startSeconds", 1}, {"endSeconds", 1}}), std::nullopt},
      {"disabled", given("fadeOut", {}, false), std::nullopt},
      {"not a range kind", given("gain"), std::nullopt},
      {"names are case-sensitive", given("FadeIn"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto range = GainRange::from_spec(c.record);
    ASSERT_EQ(range.has_value(), c.expected.has_value()) << c.what;
    // Where no range is expected there is nothing further to compare, and reading through the
    // empty optional would be undefined.
    if (!range) continue;
    EXPECT_EQ(range->kind, c.expected->kind) << c.what;
    EXPECT_FLOAT_EQ(range->gain, c.expected->gain) << c.what;
    EXPECT_EQ(range->start, c.expected->start) << c.what;
    EXPECT_EQ(range->end, c.expected->end) << c.what;
  }
  for (const char* type : {"fadeIn", "fadeOut", "silence", "gainDip"}) EXPECT_TRUE(GainRange::is_range(type));
  for (const char* type : {"gain", "fadein", "fade", ""}) EXPECT_FALSE(GainRange::is_range(type));
}

TEST(GainRange, ShapesTheGainOverTime) {
  using effects::GainRange;
  using effects::RangeKind;
  const GainRange fade_in{RangeKind::fade_in, 1, 2, 4};
  const GainRange fade_out{RangeKind::fade_out, 1, 2, 4};
  const GainRange silence{RangeKind::silence, 1, 2, 4};
  const GainRange dip{RangeKind::gain_dip, 0.5f, 2, 4};
  struct Case {
    const GainRange* range;
    double t;
    float gain;
  };
  // Outside the range the gain is 1. Fades are straight lines: 3 seconds is halfway, 0.5. The fade
  // out still applies at its end of 4, giving 0. The dip ramps over 0.05 seconds at both ends: at
  // 3.99 a fifth of the ramp remains, so the gain is 1 - 0.5 × 0.2 = 0.9.
  const Case cases[] = {
      {&fade_in, 1.9, 1},   {&fade_in, 2, 0},     {&fade_in, 3, 0.5f},  {&fade_in, 4, 1},    {&fade_in, 4.1, 1},
      {&fade_out, 2, 1},    {&fade_out, 3.5, 0.25f}, {&fade_out, 4, 0}, {&fade_out, 4.01, 1},
      {&silence, 2, 0},     {&silence, 3, 0},     {&silence, 5, 1},
      {&dip, 2, 1},         {&dip, 2.025, 0.75f}, {&dip, 2.05, 0.5f},   {&dip, 3, 0.5f},     {&dip, 3.99, 0.9f},
      {&dip, 4, 1},         {&dip, 1, 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.range->gain_at(c.t), c.gain, 1e-5) << static_cast<int>(c.range->kind) << " at " << c.t;

  const GainRange ranges[] = {fade_in, dip};
  // Overlapping ranges multiply: at 3 seconds the fade gives 0.5 and the dip 0.5. Where none
  // applies, and for an empty list, the factor is 1.
  EXPECT_NEAR(effects::range_factor(ranges, 3), 0.25f, 1e-6);
  EXPECT_EQ(effects::range_factor(ranges, 10), 1.0f);
  EXPECT_EQ(effects::range_factor({}, 3), 1.0f);
}

namespace {

// Sums the squares in double so that thousands of small terms do not lose precision. from must be
// below the size, or the mean divides by zero.
float rms(const std::vector<float>& v, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(v.size() - from)));
}

}  // namespace

// One NaN, +inf or −inf sample a quarter second into two seconds of tones, on either channel:
// every kind's output stays finite throughout, and over its last quarter second the tones come out
// at the level the same insert gives them without the bad sample. A kind that kept the sample in
// its state (an envelope, a filter, an echo, a reverb) starts again from its built state after
// that block; none of it allocates.
TEST(Insert, EveryKindPlaysOnAtItsLevelAfterASampleThatIsNotFinite) {
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  std::vector<std::string> kinds(std::begin(built_in_kinds), std::end(built_in_kinds));
  kinds.push_back("unknown");
  // 96000 frames: the bad sample is at 12000 and the level is measured from 84000 on, which leaves
  // 1.5 seconds for slow effects such as the default two-second reverb to build up again.
  const std::size_t n = 2 * rate, at = rate / 4, tail = n - rate / 4;
  for (const std::string& kind : kinds) {
    for (const float bad : bad_values) {
      for (const bool on_left : {true, false}) {
        SCOPED_TRACE(kind + (on_left ? " left " : " right ") + std::to_string(bad));
        auto make = [&] {
          InsertSpec record = given(kind);
          if (kind == "eq") record.eq_bands = {{"lowshelf", 200, 0, 0, true}, {"peaking", 1000, 6, 1, true},
                                               {"highpass", 60, 0, 0, true}};
          return Insert::build(record, rate);
        };
        // Two inserts built alike: one hears the unspoilt tones and gives the level the other must
        // return to, so the effect's own gain drops out of the comparison.
        Insert clean = make(), hit = make();
        Stereo reference = sine(n, 440, 0.4f);
        // Another frequency and level on the right, so that swapped channels would show in the
        // comparison.
        for (std::size_t i = 0; i < n; ++i) reference.right[i] = 0.3f * static_cast<float>(std::sin(2 * pi * 150 * i / rate));
        Stereo audio = reference;
        (on_left ? audio.left : audio.right)[at] = bad;
        run(clean, reference);
        {
          // The guard covers the whole spoilt run, including the block in which state starts
          // again; the inner scope ends it before the checks, whose messages may allocate.
          test_support::AllocGuard no_allocation;
          run(hit, audio);
        }
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_TRUE(std::isfinite(audio.left[i]) && std::isfinite(audio.right[i])) << "at " << i;
        // 0.5 dB allows a level ratio from about 0.944 to 1.059.
        for (auto [got, expected] : {std::pair{&audio.left, &reference.left}, std::pair{&audio.right, &reference.right}})
          EXPECT_NEAR(20 * std::log10(rms(*got, tail) / rms(*expected, tail)), 0.0, 0.5);
        // An envelope that is not finite would carry over into later blocks, so it is checked
        // besides the samples.
        EXPECT_TRUE(std::isfinite(hit.gain_envelope_db()));
      }
    }
  }
}

// Band gains of thousands of decibels and frequencies that are not finite hold to ranges where the
// equaliser's sections stay finite: a full-scale tone comes out finite and still heard.
TEST(Insert, EqualiserBandsOfAnyValueLeaveAFiniteOutput) {
  const float inf = std::numeric_limits<float>::infinity();
  // 2000 dB is a factor of 10^100, far past the largest float of about 3.4 × 10^38, so an
  // unbounded gain would turn infinite in the coefficients.
  const std::vector<effects::EqBandSpec> cases[] = {
      {{"peaking", 1000, 2000, 1, true}},
      {{"lowshelf", 300, 2000, 0, true}},
      {{"highshelf", 3000, -2000, 0, true}, {"peaking", 440, 30, 1, true}},
      {{"peaking", -inf, inf, inf, true}},
      {{"lowpass", inf, 0, -inf, true}},
      {{"bandpass", std::nanf(""), std::nanf(""), std::nanf(""), true}},
  };
  for (const auto& bands : cases) {
    InsertSpec record = given("eq");
    record.eq_bands = bands;
    Insert eq = Insert::build(record, rate);
    Stereo tone = sine(rate, 440, 1.0f);
    run(eq, tone);
    for (std::size_t i = 0; i < tone.left.size(); ++i)
      ASSERT_TRUE(std::isfinite(tone.left[i]) && std::isfinite(tone.right[i])) << bands[0].type << " at " << i;
    // Zeros are finite too, so the loop above would accept silence; the second half must hold some
    // sound.
    EXPECT_GT(peak(tone.left, rate / 2), 0.0f) << bands[0].type;
  }
}

TEST(Insert, NoInsertAllocatesWhileProcessing) {
  std::vector<Insert> chain;
  for (const char* type : built_in_kinds) {
    InsertSpec record = given(type);
    if (record.type == "eq") record.eq_bands = {{"peaking", 1000, 3, 1, true}, {"highpass", 80, 0, 0, true}};
    // Building may allocate and so happens before the guard; the same goes for the tone and the
    // normalised settings, which pass through a parameter map.
    chain.push_back(Insert::build(record, rate));
  }
  chain.push_back(build("unknown"));
  Stereo audio = sine(4096, 220);
  effects::InsertSettings settings;
  settings.params = effects::normalise("compressor", {{"ratio", 8}});
  // Lives to the end of the test, so processing, parameter changes, set and retune are all
  // covered.
  test_support::AllocGuard no_allocation;
  for (Insert& insert : chain) {
    for (std::size_t first = 0; first < audio.left.size(); first += 128)
      insert.process(std::span(audio.left).subspan(first, 128), std::span(audio.right).subspan(first, 128));
    insert.set_param(0, 0.5f);
    // A block without frames is a valid call and must not allocate either.
    insert.process({}, {});
  }
  // Positions follow built_in_kinds: 2 is the compressor, whose catalog order the settings were
  // normalised for, and 1 is the equaliser.
  chain[2].set(settings);
  chain[1].retune();
}
