/*
 * Checks how JSON text becomes an InsertSpec, and which error text a refused record gives. Both
 * helpers take the same two steps: wire::parse judges the syntax, then wire::read<T> judges the
 * shape from the document's root. One helper folds any failure into a string for the table, the
 * other expects success and hands the value back for a closer look at its fields.
 */
#include "effects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace effects = native_engine::effects;
namespace wire = native_engine::wire;

namespace {

// The "syntax: " prefix marks text that is not JSON at all; an error without it comes from the
// reader, so a row in the table shows which step refused the record.
template <class T>
std::string outcome(const std::string& json) {
  auto document = wire::parse(json);
  if (!document) return "syntax: " + document.error();
  auto value = wire::read<T>(document->root());
  return value ? "ok" : value.error();
}

// Needs well-formed JSON, because the parse result is dereferenced at once. A record of the wrong
// shape is reported as a failure, and a default T lets the test go on.
template <class T>
T read_ok(const std::string& json) {
  // The parsed document is a temporary that ends with this statement, so T must own its data.
  auto value = wire::read<T>(wire::parse(json)->root());
  EXPECT_TRUE(value) << json << ": " << (value ? "" : value.error());
  return value ? std::move(*value) : T{};
}

}  // namespace

TEST(InsertSpec, ReadsOrRefusesInsertAndBandRecords) {
  // The rows pin the reader's rules. Missing fields are reported in the order id, type, enabled.
  // Unknown names, such as "Enabled" in another case, are ignored, but a known name given twice is
  // refused. A record may also be an array of 3 to 7 values, taken by position.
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
  for (const auto& c : cases) EXPECT_EQ(outcome<effects::InsertSpec>(c.json), c.outcome) << c.json;

  // Parts left out become empty containers or empty optionals instead of errors.
  const auto minimal = read_ok<effects::InsertSpec>(R"({"id": "a", "type": "gain", "enabled": true})");
  EXPECT_TRUE(minimal.params.empty());
  EXPECT_TRUE(minimal.eq_bands.empty());
  EXPECT_FALSE(minimal.plugin_id);
  EXPECT_FALSE(minimal.plugin_state);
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
  // The copy now holds a plugin_state while a has none, and an optional with a value never equals
  // one without.
  other.plugin_state = "";
  EXPECT_NE(a, other);
  auto not_a_number = a;
  // NaN differs from itself, so a record holding one is unequal even to itself.
  not_a_number.params["x"] = std::nanf("");
  EXPECT_NE(not_a_number, not_a_number);
}
