/*
 * Pins down how JSON project documents become `ProjectSpec` values, and the exact text given when
 * one is refused. A table pairs small documents with their outcome; the further tests read whole
 * documents and look at the values, the id lookups and equality. Records may come as objects with
 * named members or as arrays in a fixed order, so both forms are covered. `with_lane` wraps lane
 * members in a minimal document, so that a case shows only the part it is about.
 */
#include "project/document/project.hpp"
#include "wire/project_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/read_record.hpp"

namespace project = native_engine::project;
namespace wire = native_engine::wire;

using test_support::read_ok;

namespace {

// A document with one lane whose members are `lane_members` after the five required ones.
std::string with_lane(const std::string& lane_members) {
  // The members are pasted in as they stand, so they must be empty or begin with a comma. As `id`,
  // `gain`, `pan`, `mute` and `solo` are already written, passing one of them again makes a
  // duplicate: `, "gain": 1` gives a lane with two gains.
  return R"({"lanes": [{"id": "l", "gain": 1, "pan": 0, "mute": false, "solo": false)" + lane_members + "}]}";
}

}  // namespace

// The limits on numbers in these cases come from their types: pitch 300 doesn't fit a u8 and bank
// 65536 doesn't fit a u16, yet a note that ends before it starts, a negative clip length and an
// automation with min above max all read. Names are matched by case, so `Gain` is passed over as
// an unknown member and leaves `gain` missing.
TEST(ProjectSpec, ReadsOrRefusesEachRecordAsTheDocumentRulesSay) {
  // An array that ends early is refused at its first required element, and the length reported is
  // that element's index. `["volume"]` reports 4 and not 1, since elements 1 to 3 of an automation
  // may be left out. An instrument's tag isn't counted: `["gm", 0]` has length 1. A repeated
  // member is refused before its value is read, so a second `mute` of 0 is a duplicate and not a
  // wrong type.
  struct Case {
    std::string json;
    // Either `ok` or the whole error text, compared exactly, so a change of wording in the reader
    // fails here.
    const char* outcome;
  } cases[] = {
      {R"({"lanes": []})", "ok"},
      {"{}", "missing field `lanes`"},
      {R"([[]])", "ok"},
      {R"([[], [], [], 1])", "invalid length 4, expected 3 elements in sequence"},
      {"[]", "invalid length 0, expected struct ProjectSpec with 3 elements"},
      {R"("lanes")", "invalid type: string \"lanes\", expected struct ProjectSpec"},
      {"null", "invalid type: unit value, expected struct ProjectSpec"},
      {R"({"lanes": null})", "invalid type: unit value, expected a sequence"},
      {R"({"lanes": [5]})", "invalid type: integer `5`, expected struct LaneSpec"},
      {R"({"lanes": [], "lanes": []})", "duplicate field `lanes`"},
      // lanes
      {with_lane(""), "ok"},
      {R"({"lanes": [{"id": "l", "pan": 0, "mute": false}]})", "missing field `gain`"},
      {R"({"lanes": [{"id": "l", "Gain": 1, "pan": 0, "mute": false, "solo": false}]})", "missing field `gain`"},
      {R"({"lanes": [{"id": "l", "gain": "1", "pan": 0, "mute": false, "solo": false}]})",
       "invalid type: string \"1\", expected f32"},
      {with_lane(R"(, "gain": 1)"), "duplicate field `gain`"},
      {with_lane(R"(, "clips": {})"), "invalid type: map, expected a sequence"},
      {with_lane(R"(, "mute": 0)"), "duplicate field `mute`"},
      {R"({"lanes": [["l", 1, 0, false, false]]})", "ok"},
      {R"({"lanes": [["l", 1, 0, false]]})", "invalid length 4, expected struct LaneSpec with 11 elements"},
      {R"({"lanes": [{"id": "l", "id": "l", "gain": 1}]})", "duplicate field `id`"},
      {R"({"lanes": [{"id": 7, "gain": 1, "pan": 0, "mute": false, "solo": false}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"lanes": [{"id": "l", "gain": 1, "pan": 0, "mute": "no", "solo": false}]})",
       "invalid type: string \"no\", expected a boolean"},
      // notes
      {with_lane(R"(, "notes": [{"on": 0, "off": 1.5, "pitch": 60, "velocity": 0}])"), "ok"},
      {with_lane(R"(, "notes": [{"on": 0, "off": 1, "pitch": 300, "velocity": 1}])"),
       "invalid value: integer `300`, expected u8"},
      {with_lane(R"(, "notes": [{"on": 0, "off": 1, "pitch": 60, "velocity": -1}])"),
       "invalid value: integer `-1`, expected u8"},
      {with_lane(R"(, "notes": [{"on": 0, "off": 1, "pitch": 60.0, "velocity": 1}])"),
       "invalid type: floating point `60.0`, expected u8"},
      {with_lane(R"(, "notes": [{"on": 0, "off": 1, "pitch": 60}])"), "missing field `velocity`"},
      {with_lane(R"(, "notes": [{"on": "0", "off": 1, "pitch": 60, "velocity": 1}])"),
       "invalid type: string \"0\", expected f64"},
      {with_lane(R"(, "notes": [[0.5, 1.0, 60, 100]])"), "ok"},
      {with_lane(R"(, "notes": [[0.5, 1.0, 60]])"), "invalid length 3, expected struct NoteSpec with 4 elements"},
      {with_lane(R"(, "notes": [[0.5, 1.0, 60, 100, 1]])"), "invalid length 5, expected 4 elements in sequence"},
      {with_lane(R"(, "notes": [{"on": -1, "off": -2, "pitch": 0, "velocity": 255}])"), "ok"},
      // clips
      {with_lane(R"(, "clips": [{"key": "k", "start": 0, "offset": 0, "length": -1, "gain": 0}])"), "ok"},
      {with_lane(R"(, "clips": [{"key": "k", "start": 0, "offset": 0, "gain": 1}])"), "missing field `length`"},
      {with_lane(R"(, "clips": [["k", 0, 0, 1]])"), "invalid length 4, expected struct ClipSpec with 5 elements"},
      // automation and points
      {with_lane(R"(, "automation": [{"target": "volume", "min": 1, "max": 0, "points": []}])"), "ok"},
      {with_lane(R"(, "automation": [{"target": "send", "busId": null, "insertId": null, "param": null,)"
                 R"( "min": 0, "max": 1, "points": [[1.5, 0.25]]}])"),
       "ok"},
      {with_lane(R"(, "automation": [["volume"]])"),
       "invalid length 4, expected struct AutomationSpec with 7 elements"},
      {with_lane(R"(, "automation": [{"target": "volume", "min": 0, "max": 1}])"), "missing field `points`"},
      {with_lane(R"(, "automation": [{"target": "pan", "min": 0, "max": 1,)"
                 R"( "points": [{"time": 0, "value": 0, "curve": null}]}])"),
       "invalid type: unit value, expected a string"},
      {with_lane(R"(, "automation": [{"target": "pan", "min": 0, "max": 1, "points": [{"time": 0}]}])"),
       "missing field `value`"},
      {with_lane(R"(, "automation": [{"target": "pan", "min": 0, "max": 1, "points": [[0, 1, "step", 2]]}])"),
       "invalid length 4, expected 3 elements in sequence"},
      {with_lane(R"(, "automation": [{"target": "pan", "min": 0, "max": 1, "points": [[0]]}])"),
       "invalid length 1, expected struct PointSpec with 3 elements"},
      // sends
      {with_lane(R"(, "sends": {"nowhere": 0.5})"), "ok"},
      {with_lane(R"(, "sends": [])"), "ok"},
      {with_lane(R"(, "sends": null)"), "data did not match any variant of untagged enum MapOrList"},
      {with_lane(R"(, "sends": {"a": "loud"})"), "data did not match any variant of untagged enum MapOrList"},
      // instruments
      {with_lane(R"(, "instrument": null)"), "ok"},
      {with_lane(R"(, "instrument": {"kind": "synth", "preset": "no such preset"})"), "ok"},
      {with_lane(R"(, "instrument": {"kind": "gm", "program": 0})"), "missing field `bank`"},
      {with_lane(R"(, "instrument": {"kind": "gm", "program": 256, "bank": 0})"),
       "invalid value: integer `256`, expected u8"},
      {with_lane(R"(, "instrument": {"kind": "gm", "program": 0, "bank": 65536})"),
       "invalid value: integer `65536`, expected u16"},
      {with_lane(R"(, "instrument": {"kind": "gm", "program": 0, "bank": 1.0})"),
       "invalid type: floating point `1.0`, expected u16"},
      {with_lane(R"(, "instrument": {"kind": "organ"})"),
       "unknown variant `organ`, expected one of `synth`, `gm`, `native`"},
      {with_lane(R"(, "instrument": {"kind": "Synth", "preset": "pad"})"),
       "unknown variant `Synth`, expected one of `synth`, `gm`, `native`"},
      {with_lane(R"(, "instrument": {"preset": "pad"})"), "missing field `kind`"},
      {with_lane(R"(, "instrument": {"kind": "synth", "preset": "pad", "kind": "synth"})"), "duplicate field `kind`"},
      {with_lane(R"(, "instrument": {"kind": "synth", "preset": "pad", "preset": "bass"})"),
       "duplicate field `preset`"},
      {with_lane(R"(, "instrument": {"kind": 1, "preset": "pad"})"),
       "invalid type: integer `1`, expected variant identifier"},
      {with_lane(R"(, "instrument": "synth")"),
       "invalid type: string \"synth\", expected internally tagged enum InstrumentSpec"},
      {with_lane(R"(, "instrument": {"kind": "native", "pluginId": "vst3:x", "state": null})"), "ok"},
      {with_lane(R"(, "instrument": {"kind": "native", "state": "AA=="})"), "missing field `pluginId`"},
      {with_lane(R"(, "instrument": ["gm", 0, 128])"), "ok"},
      {with_lane(R"(, "instrument": ["native", "clap:y"])"), "ok"},
      {with_lane(R"(, "instrument": ["gm", 0])"),
       "invalid length 1, expected struct variant InstrumentSpec::Gm with 2 elements"},
      {with_lane(R"(, "instrument": ["synth"])"),
       "invalid length 0, expected struct variant InstrumentSpec::Synth with 1 element"},
      {with_lane(R"(, "instrument": ["synth", "pad", 1])"), "invalid length 2, expected 1 element in sequence"},
      {with_lane(R"(, "instrument": [])"), "missing field `kind`"},
      // buses and inserts held by the document
      {R"({"lanes": [], "buses": [{"id": "b", "returnLevel": 0.5}]})", "ok"},
      {R"({"lanes": [], "buses": [{"id": "b"}]})", "missing field `returnLevel`"},
      {R"({"lanes": [], "buses": [["b"]]})", "invalid length 1, expected struct BusSpec with 3 elements"},
      {R"({"lanes": [], "masterInserts": [{"id": "m", "type": "gain", "enabled": 1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"lanes": [], "masterInserts": [{"id": "m", "type": "eq", "enabled": true, "eqBands": null}]})",
       "invalid type: unit value, expected a sequence"},
      {with_lane(R"(, "inserts": [{"id": "i", "type": "gain"}])"), "missing field `enabled`"},
  };
  // `EXPECT_EQ` lets the loop go on after a mismatch, so one run lists every case that differs.
  for (const auto& c : cases) EXPECT_EQ(test_support::read_outcome<project::ProjectSpec>(c.json), c.outcome) << c.json;
}

TEST(ProjectSpec, ReadsEveryMemberAndTheDefaults) {
  // Lane `a` has an unknown member to pass over, `b` has its members out of order, and `c` is an
  // array. `c` gives 7 of a lane's 11 elements: the empty array in sixth place is its clips, the
  // seventh its instrument, and the other four fall back to their defaults.
  const auto given = read_ok<project::ProjectSpec>(R"({
    "masterInserts": [{"id": "m", "type": "limiter", "enabled": true}],
    "lanes": [
      {"id": "a", "gain": 0.5, "pan": -1, "mute": true, "solo": false, "velocity": "ignored"},
      {"solo": true, "mute": false, "pan": 0.25, "gain": 2, "id": "b",
       "clips": [{"key": "drums.wav", "start": 1, "offset": 0.5, "length": 4, "gain": 0.8}],
       "instrument": {"preset": "pad", "kind": "synth"},
       "notes": [{"on": 0.5, "off": 1, "pitch": 60, "velocity": 0}, [2, 3, 64, 127]],
       "inserts": [{"id": "e", "type": "eq", "enabled": false, "params": {"mix": 1},
                    "eqBands": [["peaking", 1000, -3, 0.7, true]]}],
       "sends": {"verb": 0.3, "verb": 0.4},
       "automation": [{"target": "insertParam", "insertId": "e", "param": "mix", "min": 0, "max": 1,
                       "points": [[1.5, 0.25], {"time": 2, "value": 1, "curve": "step"}]}]},
      ["c", 1, 0, false, false, [], ["gm", 25, 128]]
    ],
    "buses": [{"id": "verb", "returnLevel": 0.9}]
  })");
  // `ASSERT_EQ` ends the test on a wrong count, since the indexing below would otherwise run past
  // the end.
  ASSERT_EQ(given.lanes.size(), 3u);
  const auto& a = given.lanes[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.gain, 0.5f);
  EXPECT_EQ(a.pan, -1.0f);
  EXPECT_TRUE(a.mute);
  // None of these lists is in the JSON for `a`, and each has to read as empty rather than be
  // refused.
  EXPECT_TRUE(a.clips.empty() && a.notes.empty() && a.inserts.empty() && a.sends.empty() && a.automation.empty());
  EXPECT_FALSE(a.instrument);

  const auto& b = given.lanes[1];
  // 0.8 has no exact float, so equality holds only if the reader rounds to the same value as the
  // literal `0.8f`.
  EXPECT_EQ(b.clips, (std::vector<project::ClipSpec>{{"drums.wav", 1, 0.5, 4, 0.8f}}));
  ASSERT_TRUE(b.instrument);
  // `preset` stands before `kind` in the JSON, so the reader must find the tag wherever it is
  // before it can choose the variant.
  EXPECT_EQ(b.instrument->kind, project::InstrumentSpec::Kind(project::InstrumentSpec::Synth{"pad"}));
  // The first note is an object and the second an array; one list may mix the two forms.
  EXPECT_EQ(b.notes, (std::vector<project::NoteSpec>{{0.5, 1, 60, 0}, {2, 3, 64, 127}}));
  ASSERT_EQ(b.inserts.size(), 1u);
  EXPECT_EQ(b.inserts[0].params, (wire::NumberMap{{"mix", 1.0f}}));
  EXPECT_EQ(b.inserts[0].eq_bands, (std::vector<native_engine::effects::EqBandSpec>{{"peaking", 1000, -3, 0.7f, true}}));
  // A map keeps the last value of a repeated key, so 0.4 replaces 0.3. The named members of a
  // record differ: there a repeat is refused.
  EXPECT_EQ(b.sends, (wire::NumberMap{{"verb", 0.4f}}));
  ASSERT_EQ(b.automation.size(), 1u);
  const auto& automation = b.automation[0];
  EXPECT_EQ(automation.target, "insertParam");
  EXPECT_FALSE(automation.bus_id);
  EXPECT_EQ(automation.insert_id, "e");
  EXPECT_EQ(automation.param, "mix");
  // The first point leaves out its third element and gets an empty curve. Leaving it out isn't the
  // same as giving `null`, which the table above shows being refused.
  EXPECT_EQ(automation.points, (std::vector<project::PointSpec>{{1.5, 0.25f, ""}, {2, 1, "step"}}));

  const auto& c = given.lanes[2];
  ASSERT_TRUE(c.instrument);
  EXPECT_EQ(c.instrument->kind, project::InstrumentSpec::Kind(project::InstrumentSpec::Gm{25, 128}));
  EXPECT_EQ(given.buses, (std::vector<project::BusSpec>{{"verb", 0.9f, {}}}));
  ASSERT_EQ(given.master_inserts.size(), 1u);
  EXPECT_EQ(given.master_inserts[0].type, "limiter");

  // An instrument can also be read by itself, outside a project. The array stops after the plugin
  // id, so the state has no value.
  const auto native = read_ok<project::InstrumentSpec>(R"(["native", "vst3:abc"])");
  EXPECT_EQ(native.kind, project::InstrumentSpec::Kind(project::InstrumentSpec::Native{"vst3:abc", std::nullopt}));
}

TEST(ProjectSpec, FindsTheFirstLaneOrBusByExactId) {
  // `x` names the lanes at 0 and 2, so a lookup that kept the last match would give 2. The buses
  // `B` and `b` differ only in case, and finding `b` at 1 rather than 0 shows that case isn't
  // folded.
  const auto given = read_ok<project::ProjectSpec>(R"({"lanes": [["x", 1, 0, false, false], ["y", 1, 0, false, false],
      ["x", 0, 0, false, false]], "buses": [["B", 1], ["b", 1]]})");
  EXPECT_EQ(given.lane_index("x"), 0u);
  EXPECT_EQ(given.lane_index("y"), 1u);
  // Case isn't folded and blanks aren't trimmed; an id that isn't there gives no value, not an
  // index past the end.
  EXPECT_EQ(given.lane_index("X"), std::nullopt);
  EXPECT_EQ(given.lane_index("x "), std::nullopt);
  EXPECT_EQ(given.bus_index("b"), 1u);
  EXPECT_EQ(given.bus_index("c"), std::nullopt);
}

TEST(ProjectSpec, DocumentsCompareFieldByFieldWhateverTheirForm) {
  // The lane's members and the keys of its sends come in opposite orders in the two documents, so
  // a comparison that kept the order of the text would tell them apart.
  const auto object_form = read_ok<project::ProjectSpec>(with_lane(R"(, "sends": {"a": 0.5, "b": 1})"));
  const auto other_order = read_ok<project::ProjectSpec>(
      R"({"lanes": [{"sends": {"b": 1, "a": 0.5}, "solo": false, "mute": false, "pan": 0, "gain": 1, "id": "l"}]})");
  EXPECT_EQ(object_form, other_order);
  // The copy gets one more note and no other change, so the inequality shows that the comparison
  // reaches into the lists within a lane.
  auto changed = other_order;
  changed.lanes[0].notes.push_back({0, 1, 60, 100});
  EXPECT_NE(object_form, changed);
}
