/*
 * Checks the exact JSON text that PluginInfo and ParamInfo records produce, and how PluginInfo is
 * read back from such text. A record goes out through written(), which hands a fresh Writer to
 * write(), and comes in through read_info(), which parses a text and reads the record from its
 * root. Refusals are compared word for word too, so a change in key order, number form or message
 * wording fails here.
 */
#include "wire/plugin_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace native_engine::plugins {
namespace {

// The quotes inside the name make each use of this record cover string escaping as well.
const PluginInfo synth{"clap:org.example.synth", "Synth \"One\"", "Example", "instrument", "clap"};

template <class Record>
std::string written(const Record& record) {
  wire::Writer out;
  write(out, record);
  return std::move(out).take();
}

// Syntax errors and refused records share one error string. The document ends with this call, so
// the record returned must not depend on it.
std::expected<PluginInfo, std::string> read_info(std::string_view text) {
  auto document = wire::parse(text);
  if (!document) return std::unexpected(document.error());
  return wire::read<PluginInfo>(document->root());
}

TEST(PluginJson, PluginInfoIsWrittenWithItsKeysInOrder) {
  EXPECT_EQ(written(synth),
            R"({"id":"clap:org.example.synth","name":"Synth \"One\"","vendor":"Example","kind":"instrument",)"
            R"("format":"clap"})");
  EXPECT_EQ(plugin_list_text({}), "[]");
  EXPECT_EQ(plugin_list_text({synth, synth}), "[" + written(synth) + "," + written(synth) + "]");
}

TEST(PluginJson, ParamInfoNumbersAreShortestAndNullWhenNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  // Widening 0.1f to double before writing would give 0.10000000149011612, so the expected 0.1
  // shows that float digits are used.
  EXPECT_EQ(written(ParamInfo{4294967295u, "Cutoff", 0.1f, 20000.f, 1.f / 3.f, nan, "Hz"}),
            R"({"id":4294967295,"name":"Cutoff","min":0.1,"max":20000,"default":0.33333334,"value":null,)"
            R"("unit":"Hz"})");
  // Negative zero keeps its sign, and 1e-45f is the smallest float above zero.
  EXPECT_EQ(written(ParamInfo{0, "", -infinity, infinity, -0.f, 1e-45f, ""}),
            R"({"id":0,"name":"","min":null,"max":null,"default":-0,"value":1e-45,"unit":""})");
}

TEST(PluginJson, PluginInfoReadsBackWhateverTheKeyOrderAndSkipsOtherKeys) {
  auto back = read_info(written(synth));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, synth);
  auto shuffled = read_info(
      R"({"format":"vst3","extra":[1,{"x":2}],"kind":"effect","vendor":"V","name":"N","id":"vst3:00"})");
  ASSERT_TRUE(shuffled) << shuffled.error();
  EXPECT_EQ(*shuffled, (PluginInfo{"vst3:00", "N", "V", "effect", "vst3"}));
}

TEST(PluginJson, PluginInfoRefusalsNameTheKey) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"id":"a","name":"n","kind":"effect","format":"clap"})", "missing field `vendor`"},
      {R"({"id":"a","id":"b","name":"n","vendor":"v","kind":"effect","format":"clap"})", "duplicate field `id`"},
      {R"({"id":"a","name":7,"vendor":"v","kind":"effect","format":"clap"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","name":"n","vendor":null,"kind":"effect","format":"clap"})",
       "invalid type: null, expected a string"},
      {R"("clap:a")", "invalid type: string \"clap:a\", expected struct PluginInfo"},
  };
  for (const auto& [text, refusal] : cases) {
    auto read = read_info(text);
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), refusal) << text;
  }
}

}  // namespace
}  // namespace native_engine::plugins
